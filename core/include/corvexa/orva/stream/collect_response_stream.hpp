#pragma once
// The typed collection over the transport's response stream: awaits each message, folds
// it as TypedCollect::accept does, and converts a stream failure with
// Error::from(ChannelError). The only suspension point is the wait for the next message.
#include <asio/awaitable.hpp>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/stream.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"

namespace corvexa::orva::stream {

// `rows_seen` must outlive the returned operation; it is set as collect_stream_typed
// over a ResponseSource sets it. The stream is released when the operation completes.
template <class T, class Decoder = decode::RowDecoder<T>>
asio::awaitable<Result<TypedBand<T>>> collect_stream_typed(grpc::ServerStreaming stream, bool& rows_seen) {
    TypedCollect<T, Decoder> collect;
    const auto max = static_cast<std::size_t>(stream.max_message_size());
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return std::move(collect).finish();
        if (!*item) co_return std::unexpected(Error::from(std::move(item->error())));
        if (auto r = collect.accept(std::move(**item), max, rows_seen); !r) co_return std::unexpected(std::move(r.error()));
    }
}

}  // namespace corvexa::orva::stream
