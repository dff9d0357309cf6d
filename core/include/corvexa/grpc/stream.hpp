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
#include <span>
#include <utility>
#include <vector>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/in_flight.hpp"

namespace corvexa::grpc {

// A run of received bytes inside a receive buffer that it keeps alive: the bytes stay
// valid, unchanged, for as long as any copy of the piece exists, on any thread.
class Piece {
public:
    Piece() noexcept = default;
    Piece(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) noexcept
        : owner_(std::move(owner)), bytes_(bytes) {}

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }

    // The same buffer's bytes [offset, offset + count).
    Piece sub(std::size_t offset, std::size_t count) const { return Piece(owner_, bytes_.subspan(offset, count)); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

// One message's bytes (the 5-byte prefix removed), in the pieces the receive buffer held
// them in, in order; the pieces share those buffers rather than copy them.
struct Message {
    std::vector<Piece> pieces;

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
    // cancelled caller unwinds with its wait's cancellation (asio's channel_cancelled); the
    // stream stays usable.
    asio::awaitable<std::optional<Item>> next();

    std::uint64_t max_message_size() const noexcept;
    bool finished() const noexcept;

    struct Impl;
    explicit ServerStreaming(std::unique_ptr<Impl> impl) noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvexa::grpc
