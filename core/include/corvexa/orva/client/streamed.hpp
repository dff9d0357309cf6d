#pragma once
// Streamed historical requests: every decoded chunk handed to the caller's handler as it
// arrives. A cut pull runs its bands as operations inside the request's own task (on its
// strand), shares one FIFO handler lock and one stop flag between them, and lets every
// band run to its end before the join reports.
#include <asio/error.hpp>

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
#include "corvexa/orva/client/session_retry.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "corvexa/orva/shard/plan.hpp"
#include "corvexa/orva/stream/response_stream.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"
#include "corvexa/util/async_mutex.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/turn.hpp"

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
util::Task<void> join_streaming_shards(std::vector<util::Task<StreamBandOutcome>> operations,
                                       std::vector<ShardBand> bands);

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

// One chunk of a streamed attempt as rows, or none once `stop` is requested: its decode
// ends at the row decoder's next look at it.
template <class T>
std::optional<Result<Ticks<T>>> typed_chunk(stream::StreamedChunks<T>& chunks, proto::ResponseData chunk,
                                            std::size_t max, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::nullopt;
    const decode::StopScope scope(stop);
    try {
        return chunks.next(std::move(chunk), max);
    } catch (const decode::Stopped&) {
        return std::nullopt;
    }
}

// One attempt of a streamed request: nothing once the pull is stopped; else a fresh
// request, each chunk read against the attempt's first headers, typed and delivered.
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
    stream::StreamedChunks<T> chunks;
    const std::stop_token& stop = pull.context.stop.token();
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return Result<void>{};
        if (!*item) co_return fail(Error::from(std::move(item->error())));
        std::optional<Result<Ticks<T>>> ticks = typed_chunk<T>(chunks, std::move(**item), max, stop);
        if (!ticks) co_return fail(util::cancelled_error());
        if (!*ticks) co_return fail(std::move(ticks->error()));
        auto delivering = deliver<T>(client, pull, std::move(**ticks), delivered);
        Result<Flow> flow = co_await std::move(delivering);
        if (!flow) co_return fail(std::move(flow.error()));
        if (*flow == Flow::Stop) co_return Result<void>{};
        // A handler that answers at once would otherwise hold the strand to the stream's end.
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
        auto joining = join_streaming_shards(std::move(operations), std::move(*plan));
        done = co_await std::move(joining);
    }
    if (done) record_latency(request.name(), started);
    co_return done;
}

}  // namespace detail

}  // namespace corvexa::orva
