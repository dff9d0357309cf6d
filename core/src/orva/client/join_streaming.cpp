// The join of a cut streamed pull. The band operations run as coroutines on the calling
// task's strand, so they interleave with each other and with the join but never run at
// the same time; their outcomes are taken in the order they finish.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <memory>

#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client/streamed.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/use_op.hpp"

namespace corvexa::orva {

namespace {

struct Finished {
    std::size_t index;
    std::exception_ptr fault;
    Result<StreamBandOutcome> outcome;
};

// Shared with every band's completion handler, so it lives until the last band ended.
struct Group {
    explicit Group(const util::Executor& ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;  // cancelled by each finishing band to wake the join
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::size_t running = 0;
    std::deque<Finished> finished;
};

// What the join has seen so far.
struct Tally {
    bool any_delivered = false;
    std::optional<Error> not_found;
    std::optional<Error> failure;
    std::vector<std::size_t> failed;

    void observe(Finished f, const std::vector<ShardBand>& bands) {
        StreamBandOutcome outcome;
        if (f.fault || !f.outcome) {
            outcome.result = fail(f.outcome ? Error::config_internal("shard band terminated abnormally")
                                            : std::move(f.outcome.error()));
        } else {
            outcome = std::move(*f.outcome);
        }
        any_delivered = any_delivered || outcome.delivered;
        if (outcome.result) return;
        Error error = std::move(outcome.result.error());
        if (is_not_found(error) && !outcome.delivered) {
            log::debug(kShardTarget, "empty shard band (NotFound) folded to zero chunks");
            if (!not_found) not_found = std::move(error);
            return;
        }
        log::warn(kShardTarget, "shard band failed terminally; sibling bands drain to completion",
                  {{"band", bands[f.index].debug()}, {"error", error.display()}});
        failed.push_back(f.index);
        if (!failure) failure = std::move(error);
    }

    VoidResult finish(const std::vector<ShardBand>& bands) && {
        if (failure && any_delivered) {
            std::sort(failed.begin(), failed.end());
            std::vector<ShardBand> out;
            out.reserve(failed.size());
            for (std::size_t i : failed) out.push_back(bands[i]);
            return fail(Error::PartialShardFetch{std::move(out)});
        }
        if (failure) return fail(std::move(*failure));
        if (not_found && !any_delivered) return fail(std::move(*not_found));
        return {};
    }
};

}  // namespace

util::Task<void> join_streaming_shards(std::vector<util::Task<StreamBandOutcome>> operations,
                                       std::vector<ShardBand> bands, std::stop_token ended) {
    if (operations.empty()) co_return Result<void>{};
    // Once cancelled, the join still waits for its bands to unwind.
    co_await asio::this_coro::throw_if_cancelled(false);
    const util::Executor ex = co_await asio::this_coro::executor;
    auto group = std::make_shared<Group>(ex);
    group->signals.reserve(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        group->signals.push_back(std::make_unique<asio::cancellation_signal>());
        ++group->running;
        auto on_end = [group, i](std::exception_ptr fault, Result<StreamBandOutcome> outcome) {
            group->finished.push_back(Finished{i, std::move(fault), std::move(outcome)});
            --group->running;
            group->wake.cancel();
        };
        asio::co_spawn(ex, std::move(operations[i]),
                       asio::bind_cancellation_slot(group->signals[i]->slot(), std::move(on_end)));
    }
    operations.clear();

    Tally tally;
    bool cancelled = false;
    // The pull ended by its handler: what the bands cancelled for it report is no failure.
    bool stopping = false;
    for (;;) {
        while (!group->finished.empty()) {
            Finished f = std::move(group->finished.front());
            group->finished.pop_front();
            if (cancelled) continue;
            if (stopping && (f.fault || !f.outcome || (!f.outcome->result &&
                                                       util::is_cancelled(f.outcome->result.error()))))
                continue;
            tally.observe(std::move(f), bands);
        }
        if (group->running == 0) break;
        // The band whose handler call ended the pull has finished by now; a sibling may be
        // waiting for a message its server never sends.
        if (!cancelled && !stopping && ended.stop_requested()) {
            stopping = true;
            for (auto& signal : group->signals) signal->emit(asio::cancellation_type::terminal);
        }
        asio::error_code ec;
        auto waiting = group->wake.async_wait(asio::redirect_error(util::use_op, ec));
        co_await std::move(waiting);
        if (cancelled) continue;
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) continue;
        cancelled = true;
        for (auto& signal : group->signals) signal->emit(asio::cancellation_type::terminal);
    }
    if (cancelled) co_return fail(util::cancelled_error());
    co_return std::move(tally).finish(bands);
}

}  // namespace corvexa::orva
