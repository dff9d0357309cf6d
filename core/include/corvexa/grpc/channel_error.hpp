#pragma once
// The one failure type of the historical transport: every failure on the road of a
// call or a channel opening is classified into exactly one of these variants.
#include <cstdint>
#include <string>
#include <variant>

#include "corvexa/error.hpp"
#include "corvexa/grpc/status.hpp"

namespace corvexa::grpc {

struct ChannelError {
    struct TcpConnect { std::string host; std::uint16_t port; IoError source; };
    struct TlsHandshake { std::string host; IoError source; };
    struct InvalidServerName { std::string host; };
    struct H2Handshake { std::string text; };
    struct H2Stream { std::string text; };
    struct H2StreamRefused { std::string text; };
    // A request path or endpoint URI that does not parse.
    struct InvalidMethodPath { std::string path; std::string reason; };
    // A status the server sent, kept whole.
    struct Rpc { Status status; };
    // A call deadline that expired; no caller arms one today, the variant stays for
    // calls that pass a timeout.
    struct DeadlineElapsed { std::uint64_t ms; };
    struct ConnectionClosed { std::string text; };
    // A message of the call could not be read for want of memory: `text` names what.
    struct OutOfMemory { std::string text; };

    using Variant = std::variant<TcpConnect, TlsHandshake, InvalidServerName, H2Handshake, H2Stream,
                                 H2StreamRefused, InvalidMethodPath, Rpc, DeadlineElapsed, ConnectionClosed,
                                 OutOfMemory>;
    Variant v;

    // "tcp connect to {host}:{port}: {io}", "tls handshake to {host}: {io}",
    // "invalid server name {host:?} for TLS", "h2 handshake: {}", "h2 stream: {}",
    // "h2 stream refused: {}", "invalid method path {path:?}: {reason}",
    // "rpc failed: {status}", "rpc deadline {ms}ms elapsed", "h2 connection closed: {}",
    // and an allocation failure's own text.
    std::string display() const;
};

// Rpc converts through its Status, DeadlineElapsed into Error::Timeout, OutOfMemory into
// Error::OutOfMemory, every other
// variant into Error::Transport of the matching kind whose message is display().
Error to_error(ChannelError e);

}  // namespace corvexa::grpc
