#pragma once
// Streamed historical requests: every decoded chunk handed to the caller's handler as it
// arrives. A cut pull runs its bands as operations inside the request's own task (on its
// strand), shares one FIFO handler lock and one stop flag between them, and lets every
// band run to its end before the join reports.
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/buffered.hpp"
#include "corvexa/orva/client/prepared_request.hpp"
#include "corvexa/orva/client/read_ahead.hpp"
#include "corvexa/orva/client/session_retry.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "corvexa/orva/shard/plan.hpp"
#include "corvexa/orva/stream/response_stream.hpp"
#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/async_mutex.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/turn.hpp"
#include "corvexa/util/use_op.hpp"

namespace corvexa::orva {

// The log target of what the roads say about shard bands.
inline constexpr std::string_view kShardTarget = "corvexa::orva::shard";

// A handler's answer to one chunk.
enum class Flow : std::uint8_t { Continue, Stop };

// Answers at once. An exception stops the pull and fails it.
template <class T>
using StreamHandler = std::function<Flow(Ticks<T>)>;
// Answers through an operation. Its context carries the delivery scope of this client:
// a request of the same client issued with it never waits for a permit the pull holds
// (it fails with HandlerReentrancy when none is free) and is not sharded. A request
// spawned onto its own task with a fresh context waits normally.
template <class T>
using AsyncStreamHandler = std::function<asio::awaitable<Flow>(Ticks<T>, RequestContext)>;

// What every band of one streamed pull shares.
template <class T>
struct PullState {
    explicit PullState(RequestContext own) : context(std::move(own)), stop(context.stop.also(ended.get_token())) {}

    std::variant<StreamHandler<T>, AsyncStreamHandler<T>> handler;
    RequestContext context;  // the pull's own
    // Requested once the handler has answered Stop or failed: the other bands end too.
    std::stop_source ended;
    // The pull's stop: its caller's (context.stop) or its own end.
    util::Stop stop;
    config::RetryPolicy retry;  // one copy for the pull
    util::AsyncMutex handler_lock;
};

// One band's end: whether it handed the handler a row, and its result.
struct StreamBandOutcome {
    bool delivered = false;
    VoidResult result;
};

// Drives every band operation to its end on the calling task's strand and reports:
// success; the first NotFound when nothing was delivered and nothing else failed; the
// first failure when nothing was delivered; else PartialShardFetch naming every failed
// band in band order. Cancelled, it cancels every band and waits for them to unwind.
// Once `ended` is requested (the handler answered stop or failed) the bands still running
// are cancelled too, so none waits on a server that has nothing more to send; they end
// without error.
util::Task<void> join_streaming_shards(std::vector<util::Task<StreamBandOutcome>> operations,
                                       std::vector<ShardBand> bands, std::stop_token ended = {});

Error handler_failure(const std::exception& e);
void note_streamed_band_finished(bool delivered, bool ok, std::uint64_t elapsed_ms);

namespace detail {

inline bool is_cancellation(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Hands one chunk to the handler under the pull's handler lock. Stop when the pull was
// already stopped (the chunk is discarded) or the handler answered stop.
template <class T>
util::Task<Flow> deliver(const MarketDataClient& client, PullState<T>& pull, Ticks<T> ticks, bool& delivered) {
    auto locking = pull.handler_lock.lock();
    Result<util::MutexGuard> guard = co_await std::move(locking);
    if (!guard) co_return fail(std::move(guard.error()));
    if (pull.stop.requested()) co_return Flow::Stop;
    const bool has_rows = !ticks.rows.empty();
    Flow flow = Flow::Continue;
    std::optional<Error> failed;
    if (auto* sync = std::get_if<StreamHandler<T>>(&pull.handler)) {
        try {
            flow = (*sync)(std::move(ticks));
        } catch (const std::exception& e) {
            failed = handler_failure(e);
        }
        if (has_rows) delivered = true;
    } else {
        if (has_rows) delivered = true;
        // A request made inside the handler is its own: the pull's stop is not passed on.
        RequestContext inner{pull.context.scope.entered(client.semaphore_identity()), nullptr, util::Stop::never()};
        auto handling = std::get<AsyncStreamHandler<T>>(pull.handler)(std::move(ticks), std::move(inner));
        try {
            flow = co_await std::move(handling);
        } catch (const std::system_error& e) {
            if (is_cancellation(e)) throw;
            failed = handler_failure(e);
        } catch (const std::exception& e) {
            failed = handler_failure(e);
        }
    }
    if (failed || flow == Flow::Stop) pull.ended.request_stop();
    if (failed) co_return fail(std::move(*failed));
    co_return flow;
}

// Reads the attempt's next message and lends its decode to the read-ahead: false at the
// stream's end. Given the flag of a delivery beside it, it reads the messages after that one
// too while the delivery goes on and the read-ahead takes more; once the delivery is over
// it stops at the message in hand, which the handler is then waiting for.
template <class T>
util::Task<bool> read_and_lend(stream::ResponseStream& stream, ReadAhead<T>& ahead, std::size_t max,
                               const bool* delivery_over) {
    do {
        auto item = co_await stream.next();
        if (!item) co_return false;
        if (!*item) co_return fail(Error::from(std::move(item->error())));
        ahead.lend(std::move(**item), max);
    } while (delivery_over && !*delivery_over && ahead.may_lend());
    co_return true;
}

// The delivery of a chunk ends the attempt when it fails or answers stop: the read beside
// it is cancelled then, as nothing will take what it reads. A delivery that goes on while
// a chunk is decoded ahead cancels a read still waiting for its message as well
// (`withdrawn`), so that chunk is handed on at once; a message the read waited for stays
// with the stream for the next read. It marks the delivery `over` as it ends, for the read
// to stop at the message in hand.
template <class T>
struct DeliveryEndsRead {
    const ReadAhead<T>& ahead;
    bool& over;
    bool& withdrawn;

    asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<Flow>& flow) const noexcept {
        over = true;
        if (e || !flow || *flow == Flow::Stop) return asio::cancellation_type::terminal;
        withdrawn = !ahead.empty();
        return withdrawn ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const Result<bool>&) const noexcept {
        return asio::cancellation_type::none;
    }
};

// The handler's answer to one chunk, given while the next messages are read and lent, side
// by side on the attempt's strand; the read's outcome only when the delivery goes on (a
// read withdrawn for a chunk decoded ahead: messages left).
template <class T>
asio::awaitable<std::pair<Result<Flow>, Result<bool>>> deliver_while_reading(util::Task<Flow> delivering,
                                                                             stream::ResponseStream& stream,
                                                                             ReadAhead<T>& ahead, std::size_t max) {
    const util::Executor ex = co_await asio::this_coro::executor;
    bool over = false;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(delivering), util::asio_compat::deferred),
        asio::co_spawn(ex, read_and_lend<T>(stream, ahead, max, &over), util::asio_compat::deferred));
    bool withdrawn = false;
    auto [order, delivery_fault, flow, read_fault, lent] =
        co_await std::move(group).async_wait(DeliveryEndsRead<T>{ahead, over, withdrawn}, util::use_op);
    (void)order;
    if (delivery_fault) std::rethrow_exception(delivery_fault);
    if (!flow || *flow == Flow::Stop) co_return std::pair{std::move(flow), Result<bool>{false}};
    if (read_fault) {
        if (!withdrawn) std::rethrow_exception(read_fault);
        try {
            std::rethrow_exception(read_fault);
        } catch (const std::system_error& e) {
            // The wait for the message ends as a cancelled channel receive.
            if (!is_cancellation(e) && e.code() != asio::experimental::error::channel_cancelled) throw;
        }
        lent = true;
    }
    co_return std::pair{std::move(flow), std::move(lent)};
}

// One attempt of a streamed request: nothing once the pull is stopped; else a fresh
// request, each chunk read against the attempt's first headers, typed and delivered. The
// next chunks are read and decoded while the handler works on the one before (ReadAhead),
// as many as it takes, and a read still waiting when a call ends is withdrawn if a chunk
// is decoded ahead. Chunks reach the handler in arrival order all the same, a failure of
// the stream after them once they are delivered, and no handler call begins once the
// pull's stop is seen.
template <class T>
util::Task<void> stream_attempt(const MarketDataClient& client, const PreparedRequest& request, PullState<T>& pull,
                                bool& delivered, std::string session_uuid) {
    if (pull.stop.requested()) co_return Result<void>{};
    grpc::PooledChannel lease = client.channel();
    auto calling = request.open(lease.channel, client.build_query_info(std::move(session_uuid)));
    auto opened = co_await std::move(calling);
    if (!opened) co_return fail(Error::from(std::move(opened.error())));
    stream::ResponseStream stream(std::move(*opened));
    const auto max = static_cast<std::size_t>(stream.max_message_size());
    const std::stop_token& stop = pull.context.stop.token();
    ReadAhead<T> ahead(stop);
    std::optional<Ticks<T>> ready;  // decoded, the handler's next
    bool more = true;               // messages left to read
    std::optional<Error> ended;     // the stream's failure, to report once the chunks before it are delivered
    auto read_outcome = [&more, &ended](Result<bool> lent) {
        more = lent && *lent;
        if (!lent) ended.emplace(std::move(lent.error()));
    };
    for (;;) {
        if (!ready) {
            // The first chunk goes to the handler as soon as it is in.
            auto reading = read_and_lend<T>(stream, ahead, max, nullptr);
            read_outcome(co_await std::move(reading));
        } else {
            if (stop.stop_requested()) co_return fail(util::cancelled_error());
            auto delivering = deliver<T>(client, pull, std::move(*ready), delivered);
            ready.reset();
            Result<Flow> flow;
            if (more && ahead.may_lend()) {
                auto both = deliver_while_reading<T>(std::move(delivering), stream, ahead, max);
                auto [answer, read] = co_await std::move(both);
                if (answer && *answer == Flow::Continue) read_outcome(std::move(read));
                flow = std::move(answer);
            } else {
                flow = co_await std::move(delivering);
            }
            if (!flow) co_return fail(std::move(flow.error()));
            if (*flow == Flow::Stop) co_return Result<void>{};
        }
        if (ahead.empty()) {  // every chunk read delivered, the stream at its end
            if (ended) co_return fail(std::move(*ended));
            co_return Result<void>{};
        }
        std::optional<Result<Ticks<T>>> ticks = ahead.take();
        if (!ticks) co_return fail(util::cancelled_error());
        if (!*ticks) co_return fail(std::move(ticks->error()));
        ready = std::move(**ticks);
        // A handler that answers at once, with the next message always waiting, would
        // otherwise hold the strand to the stream's end.
        co_await util::give_up_turn();
    }
}

// The streaming retry loop of one stream (the whole pull, or one band) under a permit
// taken with the handler test.
template <class T>
util::Task<void> run_stream_loop(const MarketDataClient& client, const PreparedRequest& request, PullState<T>& pull,
                                 bool& delivered) {
    auto acquiring = client.acquire_request_permit(pull.context.scope);
    Result<RequestPermit> permit = co_await std::move(acquiring);
    if (!permit) co_return fail(std::move(permit.error()));
    auto attempt = [&client, &request, &pull, &delivered](const auth::SessionSnapshot& snap) {
        return stream_attempt<T>(client, request, pull, delivered, std::string(snap.session_id.view()));
    };
    auto loop = retry::run_streaming_retry_loop(session_snapshot(client.session()), session_refresh(client.session()),
                                                pull.retry, request.name(), delivered, attempt,
                                                pull.context.last_failure.get());
    VoidResult done = co_await std::move(loop);
    permit->reset();
    co_return done;
}

// One band of a cut pull. The pull state is shared, so a band that is still unwinding
// after the join gave up never outlives what it uses.
template <class T>
util::Task<StreamBandOutcome> run_streamed_band(const MarketDataClient& client, PreparedRequest request,
                                                std::shared_ptr<PullState<T>> pull) {
    const auto started = RequestClock::now();
    bool delivered = false;
    auto running = run_stream_loop<T>(client, request, *pull, delivered);
    VoidResult result = co_await std::move(running);
    note_streamed_band_finished(delivered, result.has_value(), elapsed_ms(started));
    co_return StreamBandOutcome{delivered, std::move(result)};
}

template <class T>
util::Task<void> streamed_body(const MarketDataClient& client, PreparedRequest request,
                               std::shared_ptr<PullState<T>> pull) {
    const auto started = RequestClock::now();
    count_request(request.name());
    std::optional<shard::ShardPlan> plan =
        shard::auto_plan(client.plan_context(pull->context.scope), request.name(), request.planned());
    VoidResult done;
    if (!plan) {
        bool delivered = false;
        auto running = run_stream_loop<T>(client, request, *pull, delivered);
        done = co_await std::move(running);
    } else {
        std::vector<util::Task<StreamBandOutcome>> operations;
        operations.reserve(plan->size());
        for (const ShardBand& band : *plan)
            operations.push_back(run_streamed_band<T>(client, request.for_band(band), pull));
        auto joining = join_streaming_shards(std::move(operations), std::move(*plan), pull->ended.get_token());
        done = co_await std::move(joining);
    }
    if (done) record_latency(request.name(), started);
    co_return done;
}

}  // namespace detail

}  // namespace corvexa::orva
