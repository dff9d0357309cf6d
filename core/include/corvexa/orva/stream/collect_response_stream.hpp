#pragma once
// The typed collections over a call's response stream: each message awaited, decoded as a
// ResponseData and handed to the collection as it arrives, a stream failure converted with
// Error::from(ChannelError). The suspension points are the wait for the next message and a
// turn given up to the task's other handlers after each message.
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stop_token>
#include <system_error>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/stream.hpp"
#include "corvexa/orva/stream/arrival_order_collect.hpp"
#include "corvexa/orva/stream/parallel_collect.hpp"
#include "corvexa/orva/stream/response_stream.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "corvexa/util/timeline.hpp"
#include "corvexa/util/turn.hpp"

namespace corvexa::orva::stream {

// Every message of `stream` to `accept(chunk, max_message_size) -> VoidResult` until the
// stream ends, the stream fails or `accept` does. The stream is released on return. A
// cancelled caller unwinds with asio's operation_aborted, at the latest after the message
// it is folding.
template <class Accept>
asio::awaitable<VoidResult> drain_response_stream(grpc::ServerStreaming call, Accept& accept) {
    ResponseStream stream(std::move(call));
    const auto max = static_cast<std::size_t>(stream.max_message_size());
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return VoidResult{};
        if (!*item) co_return std::unexpected(Error::from(std::move(item->error())));
        if (auto r = accept(std::move(**item), max); !r) co_return r;
        co_await util::give_up_turn();
    }
}

// `rows_seen` must outlive the returned operation; it is set as collect_stream_typed
// over a ResponseSource sets it. Chunks are decoded on the decode pool while the stream
// goes on receiving (ParallelCollect); the result is the same. The stream is released
// when the operation completes. Once `stop` is requested the chunks in hand are dropped
// and the operation ends with the cancellation error at once, without waiting for the
// cancellation of its coroutine (which arrives only when it next suspends).
template <class T, class Decoder = decode::RowDecoder<T>>
asio::awaitable<Result<TypedBand<T>>> collect_stream_typed(grpc::ServerStreaming stream, bool& rows_seen,
                                                           std::stop_token stop) {
    ParallelCollect<TypedLending<T, Decoder>> collect(rows_seen);
    collect.stop_when(std::move(stop));
    auto accept = [&collect](proto::ResponseData chunk, std::size_t max) { return collect.accept(std::move(chunk), max); };
    auto draining = drain_response_stream(std::move(stream), accept);
    VoidResult drained = settle_after(collect, co_await std::move(draining));
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    util::timeline::note(util::timeline::Mark::settled);
    auto result = std::move(collect.sink()).finish();
    util::timeline::note(util::timeline::Mark::collected);
    co_return result;
}

// The whole stream as one result in arrival order (see ArrivalOrderCollect), its chunks
// decoded on the decode pool as they arrive; `stop` as for collect_stream_typed.
template <class T, class Decoder = decode::RowDecoder<T>>
asio::awaitable<Result<Ticks<T>>> collect_stream_in_order(grpc::ServerStreaming stream, std::stop_token stop) {
    ParallelCollect<ArrivalOrderCollect<T, Decoder>> collect;
    collect.stop_when(std::move(stop));
    auto accept = [&collect](proto::ResponseData chunk, std::size_t max) { return collect.accept(std::move(chunk), max); };
    auto draining = drain_response_stream(std::move(stream), accept);
    VoidResult drained = settle_after(collect, co_await std::move(draining));
    if (!drained) co_return std::unexpected(std::move(drained.error()));
    util::timeline::note(util::timeline::Mark::settled);
    auto result = std::move(collect.sink()).finish();
    util::timeline::note(util::timeline::Mark::collected);
    co_return result;
}

}  // namespace corvexa::orva::stream
