#pragma once
// The answer of one server-streaming call: ResponseData messages read one at a time, every
// failure as one ChannelError, then the end for good. Holds the call's in-flight claim
// until dropped; dropping it before the end resets the HTTP/2 stream and gives its unread
// flow-control credit back to the connection.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/in_flight.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace corvexa::grpc {

class ServerStreaming {
public:
    using Item = std::expected<orva::proto::ResponseData, ChannelError>;

    ServerStreaming(ServerStreaming&&) noexcept;
    ServerStreaming& operator=(ServerStreaming&&) noexcept;
    ~ServerStreaming();

    // The next message, one error, or none at the end (and after an error, forever). A
    // cancelled caller unwinds with asio's operation_aborted; the stream stays usable.
    asio::awaitable<std::optional<Item>> next();

    std::uint64_t max_message_size() const noexcept;
    bool finished() const noexcept;

    struct Impl;
    explicit ServerStreaming(std::unique_ptr<Impl> impl) noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvexa::grpc
