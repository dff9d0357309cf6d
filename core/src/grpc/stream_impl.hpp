#pragma once
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "corvexa/grpc/stream.hpp"
#include "grpc/connection.hpp"

namespace corvexa::grpc {

// The state of one call from its submission to the drop of its stream. Destroying it
// resets a stream still open and returns the claim.
struct ServerStreaming::Impl {
    std::shared_ptr<detail::CallState> st;
    std::shared_ptr<detail::ConnectionRef> conn;
    InFlightGuard guard;
    std::uint64_t max_message_size = 0;
    std::optional<std::uint64_t> deadline_ms;  // with a timeout
    std::unique_ptr<asio::steady_timer> timer;
    bool done = false;

    ~Impl() {
        if (timer) timer->cancel();
        if (st && conn) (*conn)->cancel(st);
    }
};

}  // namespace corvexa::grpc
