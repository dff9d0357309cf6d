#include "corvexa/grpc/channel_error.hpp"

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa::grpc {

using util::overloaded;

std::string ChannelError::display() const {
    return std::visit(
        overloaded{
            [](const TcpConnect& e) { return fmt::format("tcp connect to {}:{}: {}", e.host, e.port, e.source.display()); },
            [](const TlsHandshake& e) { return fmt::format("tls handshake to {}: {}", e.host, e.source.display()); },
            [](const InvalidServerName& e) {
                return fmt::format("invalid server name {} for TLS", text::debug_quote(e.host));
            },
            [](const H2Handshake& e) { return fmt::format("h2 handshake: {}", e.text); },
            [](const H2Stream& e) { return fmt::format("h2 stream: {}", e.text); },
            [](const H2StreamRefused& e) { return fmt::format("h2 stream refused: {}", e.text); },
            [](const InvalidMethodPath& e) {
                return fmt::format("invalid method path {}: {}", text::debug_quote(e.path), e.reason);
            },
            [](const Rpc& e) { return fmt::format("rpc failed: {}", e.status.display()); },
            [](const DeadlineElapsed& e) { return fmt::format("rpc deadline {}ms elapsed", e.ms); },
            [](const ConnectionClosed& e) { return fmt::format("h2 connection closed: {}", e.text); },
            [](const OutOfMemory& e) { return e.text; },
        },
        v);
}

namespace {

// The transport kind of each variant that becomes Error::Transport. The variant order
// and the kind order differ: the method path is kind 7, a closed connection kind 6.
TransportErrorKind transport_kind(const ChannelError::Variant& v) noexcept {
    return std::visit(
        overloaded{
            [](const ChannelError::TcpConnect&) { return TransportErrorKind::Tcp; },
            [](const ChannelError::TlsHandshake&) { return TransportErrorKind::Tls; },
            [](const ChannelError::InvalidServerName&) { return TransportErrorKind::InvalidServerName; },
            [](const ChannelError::H2Handshake&) { return TransportErrorKind::H2Handshake; },
            [](const ChannelError::H2Stream&) { return TransportErrorKind::H2Stream; },
            [](const ChannelError::H2StreamRefused&) { return TransportErrorKind::H2StreamRefused; },
            [](const ChannelError::InvalidMethodPath&) { return TransportErrorKind::InvalidPath; },
            [](const ChannelError::ConnectionClosed&) { return TransportErrorKind::ConnectionClosed; },
            [](const auto&) { return TransportErrorKind::ConnectionClosed; },  // the others never get here
        },
        v);
}

}  // namespace

Error to_error(ChannelError e) {
    if (auto* rpc = std::get_if<ChannelError::Rpc>(&e.v)) return to_error(std::move(rpc->status));
    if (auto* d = std::get_if<ChannelError::DeadlineElapsed>(&e.v)) return Error::timeout(d->ms);
    if (auto* m = std::get_if<ChannelError::OutOfMemory>(&e.v)) return Error::OutOfMemory{std::move(m->text)};
    std::string message = e.display();
    return Error::Transport{transport_kind(e.v), std::move(message)};
}

}  // namespace corvexa::grpc
