#pragma once
// The streaming servers over the pinned TLS connection (tls/connection): the configured
// hosts tried in turn with TCP keep-alive, and the verifier from the streaming settings.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"
#include "corvexa/tls/connection.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::kesta {

// The streaming code names the pinned connection's parts as its own.
using tls::connect_to_server;
using tls::ConnectFailure;
using tls::ConnectFailureKind;
using tls::Connection;
using tls::ConnectOptions;
using tls::KeepaliveSettings;
using tls::order_hosts;
using tls::parse_pin_hex;
using tls::PinnedVerifier;
using tls::Sha256Pin;
using tls::spki_sha256_of_der;
using tls::TlsStream;

// The log target of streaming connections.
inline constexpr std::string_view kConnectionLogTarget = "corvexa::kesta::connection";

// Tries each host in order and returns the first that completes the handshake; every
// failed attempt logs a warning, and when all fail the last attempt's error is returned.
// `stop` (read before each attempt, and by the connect and handshake every
// util::kStopSlice) ends the call. Each host's
// resolved addresses are tried in order, as connect_to_server says. A pin mismatch or any other verification
// failure is an Error::Tls, as connect_to_server says. Nothing here retries either.
Result<Connection> connect_to_servers(const config::HostList& hosts, Duration connect_timeout,
                                      Duration read_timeout, Duration write_timeout,
                                      const KeepaliveSettings& keepalive, const util::Stop& stop,
                                      const PinnedVerifier& verifier);

// The verifier of the streaming connection from its code-only settings: the hex pin and
// the accepted host names. A malformed pin is Error::config_invalid on
// "streaming.pin_sha256".
Result<std::shared_ptr<const PinnedVerifier>> streaming_verifier(std::string_view pin_hex,
                                                                 const std::vector<std::string>& allowed_hosts);

}  // namespace corvexa::kesta
