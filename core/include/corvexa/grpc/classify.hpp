#pragma once
// The classifiers that turn every failure report of the transport into exactly one
// ChannelError. They keep no state and cannot fail.
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "corvexa/grpc/channel_error.hpp"
#include "corvexa/grpc/failure.hpp"

namespace corvexa::grpc {

// A fault of the server's that ended the connection is the server's failure, Rpc with
// INTERNAL (13) and the fault's text, which no retry mends; any other GOAWAY, I/O and
// "inactive stream" close the connection; a reset or reason of REFUSED_STREAM (7) is a
// refused stream; anything else is a stream error.
ChannelError classify_h2_error(const H2Error& e);

// No cause: the server's status, kept whole as Rpc. Otherwise the first known cause:
// the layer's timeout (DeadlineElapsed with `deadline_ms`, 0 when absent), memory the
// connection could not allocate (an IoError of kind OutOfMemory: OutOfMemory), a connect
// or other I/O failure (ConnectionClosed), an HTTP/2 error (classify_h2_error); none known gives
// ConnectionClosed with the status's text.
ChannelError classify_status(LayerStatus status, std::optional<std::uint64_t> deadline_ms = std::nullopt);

// Opening a channel failed: the connector's stage, an HTTP/2 error, an I/O error (timed
// out: ConnectionClosed "connect to {host}:{port} timed out: {io}"; else TcpConnect);
// nothing known gives H2Handshake.
ChannelError classify_connect_error(std::string_view host, std::uint16_t port, const TransportError& e);

// Waiting for a usable connection to `host` failed: a certificate the TLS handshake
// refused is TlsHandshake, as when the channel was first opened; otherwise an HTTP/2
// error decides, else ConnectionClosed with the transport error's text.
ChannelError classify_dispatch_error(std::string_view host, const TransportError& e);

// A fault caught while a call or stream was polled: Rpc, code 13,
// "server sent an undecodable status trailer: {text}".
ChannelError classify_poll_panic(std::exception_ptr payload);

}  // namespace corvexa::grpc
