#pragma once
// Buffered historical requests: one stream collected whole under one permit, or, when
// the planner cuts the pull, one spawned task per band joined in band order and merged.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/buffered_size.hpp"
#include "corvexa/orva/client/prepared_request.hpp"
#include "corvexa/orva/client/session_retry.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "corvexa/orva/shard/merge.hpp"
#include "corvexa/orva/shard/plan.hpp"
#include "corvexa/orva/stream/collect_response_stream.hpp"
#include "corvexa/orva/typed_band.hpp"
#include "corvexa/util/task.hpp"

namespace corvexa::orva {

using RequestClock = std::chrono::steady_clock;

// Whole milliseconds and fractional milliseconds since `start`.
std::uint64_t elapsed_ms(RequestClock::time_point start) noexcept;
double elapsed_ms_f64(RequestClock::time_point start) noexcept;
// corvexa.grpc.latency_ms for a successful pull.
void record_latency(std::string_view endpoint, RequestClock::time_point start) noexcept;
// corvexa.grpc.requests, once per request however many bands it gets.
void count_request(std::string_view endpoint) noexcept;
bool is_not_found(const Error& e) noexcept;

// What a buffered band task ends with: whether any attempt held rows, and the band.
template <class T>
struct BandOutcome {
    bool rows_seen = false;
    Result<TypedBand<T>> result;
};

// A spawned band; dropping it aborts the band's task (harmless once it finished).
template <class T>
using ShardTask = util::AbortOnDrop<BandOutcome<T>>;

// The error of a band task that ended without an outcome; an allocation it was refused
// stays Error::OutOfMemory.
Error shard_task_failure(const util::JoinError& e);
// The events of a NotFound band in the buffered join.
void note_folded_band();
void note_not_found_after_rows(const Error& e);

// One band: a plain wait for a permit of the shared semaphore (no handler check), the
// buffered retry loop with typed collection, the permit released, "shard band finished".
template <class T>
util::Task<BandOutcome<T>> run_buffered_band(ShardDispatch dispatch, PreparedRequest request) {
    const auto started = RequestClock::now();
    BandOutcome<T> out;
    auto acquiring = dispatch.request_semaphore->acquire();
    Result<RequestPermit> permit = co_await std::move(acquiring);
    if (!permit) {
        out.result = fail(std::move(permit.error()));
        co_return out;
    }
    bool rows_seen = false;
    // `attempt` lives in this frame, which awaits every call the loop makes of it.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    auto attempt = [&dispatch, &request, &rows_seen](const auth::SessionSnapshot& snap) -> util::Task<TypedBand<T>> {
        grpc::PooledChannel lease = dispatch.pool.next();
        auto calling = request.open(lease.channel, dispatch.query_info(std::string(snap.session_id.view())));
        auto opened = co_await std::move(calling);
        if (!opened) co_return fail(Error::from(std::move(opened.error())));
        auto collecting = stream::collect_stream_typed<T>(std::move(*opened), rows_seen, dispatch.stop.token());
        co_return co_await std::move(collecting);
    };
    auto loop = retry::run_unary_retry_loop<TypedBand<T>>(session_snapshot(dispatch.session),
                                                          session_refresh(dispatch.session), dispatch.retry,
                                                          request.name(), attempt, dispatch.last_failure.get());
    out.result = co_await std::move(loop);
    permit->reset();
    out.rows_seen = rows_seen;
    if (out.result)
        log::debug("corvexa::orva::endpoints", "shard band finished",
                   {{"rows", std::uint64_t{out.result->rows.size()}}, {"elapsed_ms", elapsed_ms(started)}});
    co_return out;
}

// The bands in band order, a band folded to nothing (NotFound before any row) left out;
// or the first failure in band order, after which the bands not yet joined are aborted.
// A NotFound is the pull's error only when no band has a row.
template <class T>
util::Task<std::vector<TypedBand<T>>> join_shards(std::vector<ShardTask<T>> tasks) {
    std::vector<TypedBand<T>> bands;
    bands.reserve(tasks.size());
    std::optional<Error> not_found;
    for (ShardTask<T>& task : tasks) {
        auto joining = task.join();
        util::JoinResult<BandOutcome<T>> joined = co_await std::move(joining);
        { ShardTask<T> done = std::move(task); }
        if (!joined) co_return fail(shard_task_failure(joined.error()));
        if (!*joined) co_return fail(std::move(joined->error()));
        BandOutcome<T>& outcome = **joined;
        if (outcome.result) {
            bands.push_back(std::move(*outcome.result));
            continue;
        }
        Error error = std::move(outcome.result.error());
        if (!is_not_found(error)) co_return fail(std::move(error));
        if (outcome.rows_seen) {
            note_not_found_after_rows(error);
            co_return fail(std::move(error));
        }
        note_folded_band();
        if (!not_found) not_found = std::move(error);
    }
    if (not_found) {
        bool any_rows = false;
        for (const TypedBand<T>& b : bands) any_rows = any_rows || !b.rows.empty();
        if (!any_rows) co_return fail(std::move(*not_found));
    }
    co_return bands;
}

namespace detail {

// The one-stream path: one permit held through the buffered retry loop, each chunk
// decoded into rows as it arrives, in the order the server sent them.
template <class T>
util::Task<Ticks<T>> run_single_buffered(const MarketDataClient& client, const PreparedRequest& request,
                                         const RequestContext& context) {
    auto acquiring = client.acquire_request_permit(context.scope);
    Result<RequestPermit> permit = co_await std::move(acquiring);
    if (!permit) co_return fail(std::move(permit.error()));
    // `attempt` lives in this frame, which awaits every call the loop makes of it.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    auto attempt = [&client, &request, &context](const auth::SessionSnapshot& snap) -> util::Task<Ticks<T>> {
        grpc::PooledChannel lease = client.channel();
        auto calling = request.open(lease.channel, client.build_query_info(std::string(snap.session_id.view())));
        auto opened = co_await std::move(calling);
        if (!opened) co_return fail(Error::from(std::move(opened.error())));
        auto collecting = stream::collect_stream_in_order<T>(std::move(*opened), context.stop.token());
        co_return co_await std::move(collecting);
    };
    auto loop = retry::run_unary_retry_loop<Ticks<T>>(session_snapshot(client.session()),
                                                      session_refresh(client.session()), client.config().retry,
                                                      request.name(), attempt, context.last_failure.get());
    Result<Ticks<T>> ticks = co_await std::move(loop);
    permit->reset();
    co_return ticks;
}

// The banded path: every band spawned (each with its own dispatch and request copy)
// before the first is joined; the join's bands merged by contract in band order.
template <class T>
util::Task<Ticks<T>> run_sharded_buffered(const MarketDataClient& client, const PreparedRequest& request,
                                          const shard::ShardPlan& plan, const RequestContext& context) {
    std::vector<ShardTask<T>> tasks;
    tasks.reserve(plan.size());
    for (const ShardBand& band : plan) {
        ShardDispatch dispatch = client.shard_dispatch(context);
        auto body = run_buffered_band<T>(std::move(dispatch), request.for_band(band));
        tasks.emplace_back(util::spawn(client.executor(), std::move(body)));
    }
    auto joining = join_shards<T>(std::move(tasks));
    Result<std::vector<TypedBand<T>>> bands = co_await std::move(joining);
    if (!bands) co_return fail(std::move(bands.error()));
    co_return shard::merge_typed_in_order<T>(std::move(*bands));
}

template <class T>
util::Task<Ticks<T>> buffered_body(const MarketDataClient& client, PreparedRequest request, RequestContext context) {
    const auto started = RequestClock::now();
    count_request(request.name());
    const std::optional<shard::ShardPlan> plan =
        shard::auto_plan(client.plan_context(context.scope), request.name(), request.planned());
    Result<Ticks<T>> ticks = fail(Error::config_internal("unreachable"));
    if (plan) {
        auto sharded = run_sharded_buffered<T>(client, request, *plan, context);
        ticks = co_await std::move(sharded);
    } else {
        auto single = run_single_buffered<T>(client, request, context);
        ticks = co_await std::move(single);
    }
    if (!ticks) co_return ticks;
    warn_buffered_response_size(request.name(), ticks->rows.size(), kvbe::TickTraits<T>::row_bytes,
                                client.config().market_data.warn_on_buffered_threshold_bytes);
    record_latency(request.name(), started);
    co_return std::move(ticks);
}

}  // namespace detail

}  // namespace corvexa::orva
