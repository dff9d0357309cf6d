#pragma once
// The historical service's answer over one server-streaming call: each message of the
// transport's stream decoded as a ResponseData. A message that does not decode is the
// stream's failure (Rpc status 13 with the decoder's text), after which the stream ends
// for good, as after any transport failure.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/stream.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::stream {

class ResponseStream {
public:
    using Item = std::expected<proto::ResponseData, grpc::ChannelError>;

    explicit ResponseStream(grpc::ServerStreaming stream) noexcept : stream_(std::move(stream)) {}

    // The next message, one error, or none at the end (and after an error, forever). A
    // cancelled caller unwinds with its wait's cancellation (asio's channel_cancelled).
    asio::awaitable<std::optional<Item>> next();

    std::uint64_t max_message_size() const noexcept { return stream_.max_message_size(); }

private:
    grpc::ServerStreaming stream_;
    bool failed_ = false;
};

}  // namespace corvexa::orva::stream
