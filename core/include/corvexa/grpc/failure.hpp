#pragma once
// How the HTTP/2 client and its gRPC layer report a failure before it is classified into a
// ChannelError: a gRPC status or a transport error, each with an ordered chain of causes
// (outermost first). The classifiers walk the chain and act on the first cause they know.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/error.hpp"

namespace corvexa::grpc {

// The connector's failure, naming the stage that failed.
struct ConnectorError {
    struct Tcp { IoError source; };
    // `certificate_refused`: the peer's certificate failed verification, which no
    // reconnect can mend.
    struct Tls { IoError source; bool certificate_refused = false; };
    struct InvalidServerName { std::string host; };
    std::variant<Tcp, Tls, InvalidServerName> v;

    // "tcp connect: {io}", "tls handshake: {io}", "invalid server name {host:?}".
    std::string display() const;
};

// An HTTP/2 protocol failure. `code` is the HTTP/2 error code (REFUSED_STREAM = 7,
// CANCEL = 8, ...) for a reset, a GOAWAY or a bare reason.
struct H2Error {
    enum class Kind : std::uint8_t {
        Reset,      // RST_STREAM received for the stream
        GoAway,     // the connection was shut down by a GOAWAY, sent or received
        Reason,     // a bare error code raised locally
        User,       // misuse of the session ("inactive stream")
        Io,         // the connection's byte stream failed
        Violation,  // the server broke the protocol: this side's GOAWAY of `code` ended the connection
    };
    Kind kind = Kind::Reason;
    std::uint32_t code = 0;
    std::string text;
};

// The gRPC layer's report that the channel could not (re)connect while a call waited.
struct ConnectFailure { std::string text; };
// The gRPC layer's own expiry of a call's timeout.
struct TimeoutExpired { std::string text; };

using Cause = std::variant<ConnectFailure, H2Error, IoError, ConnectorError, TimeoutExpired>;
std::string cause_text(const Cause& c);

// A failure of the transport (opening a connection, waiting for a usable one).
struct TransportError {
    std::string text;
    std::vector<Cause> causes;
    std::string display() const { return text; }
};

// The gRPC layer's status of a failed call: what the server said (no causes), or a local
// failure with the causes that produced it.
struct LayerStatus {
    std::uint32_t code = 0;
    std::string message;
    std::string details;  // grpc-status-details-bin, already base64-decoded; empty when absent
    std::vector<std::pair<std::string, std::string>> metadata;  // trailers (or the trailers-only head)
    std::vector<Cause> causes;

    // "status: {code}, message: {message:?}".
    std::string display() const;
};

// Name of an HTTP/2 error code ("REFUSED_STREAM"), or "UNKNOWN".
std::string_view h2_code_name(std::uint32_t code) noexcept;

}  // namespace corvexa::grpc
