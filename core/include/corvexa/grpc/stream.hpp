#pragma once
// The answer of one server-streaming call: its messages read one at a time (the bytes of
// each, unparsed), every failure as one ChannelError, then the end for good. Holds the call's in-flight claim
// until dropped; dropping it before the end resets the HTTP/2 stream and gives its unread
// flow-control credit back to the connection.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/in_flight.hpp"

namespace corvexa::grpc {

// One message's bytes (the 5-byte prefix removed), in the pieces the receive buffer held
// them in, in order.
struct Message {
    std::vector<std::vector<std::uint8_t>> pieces;

    std::size_t size() const noexcept {
        std::size_t n = 0;
        for (const auto& p : pieces) n += p.size();
        return n;
    }
};

class ServerStreaming {
public:
    using Item = std::expected<Message, ChannelError>;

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
