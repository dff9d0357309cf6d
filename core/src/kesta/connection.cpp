#include "corvexa/kesta/connection.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace corvexa::kesta {

Result<Connection> connect_to_servers(const config::HostList& hosts, Duration connect_timeout,
                                      Duration read_timeout, Duration write_timeout,
                                      const KeepaliveSettings& keepalive, const util::Stop& stop,
                                      const PinnedVerifier& verifier) {
    if (hosts.empty()) return fail(Error::stream(StreamErrorKind::ConnectionRefused, "no servers configured"));
    const ConnectOptions options{kConnectionLogTarget, "KESTA", stop, keepalive, nullptr};
    std::optional<Error> last;
    for (const auto& [host, port] : hosts) {
        if (stop.requested())
            return fail(Error::stream(StreamErrorKind::Disconnected, "connection aborted: client shutting down"));
        auto attempt = connect_to_server(host, port, connect_timeout, read_timeout, write_timeout, options, verifier);
        if (attempt) return std::move(*attempt);
        last = std::move(attempt.error().error);
        // The socket's own failures (the TCP connect, its options) say only what the system
        // said; the handshake's and the stop's name their server already.
        if (auto* io = last->get_if<Error::Io>(); io != nullptr && io->error.kind != IoErrorKind::Interrupted)
            io->error.text = fmt::format("KESTA connection to {}:{} failed before its TLS handshake: {}", host, port,
                                         io->error.text);
    }
    return fail(std::move(*last));
}

Result<std::shared_ptr<const PinnedVerifier>> streaming_verifier(std::string_view pin_hex,
                                                                 const std::vector<std::string>& allowed_hosts) {
    auto pin = parse_pin_hex(pin_hex);
    if (!pin)
        return fail(Error::config_invalid("streaming.pin_sha256",
                                          "expected 64 hexadecimal digits (SHA-256 of the SubjectPublicKeyInfo)"));
    return PinnedVerifier::create(allowed_hosts, *pin);
}

}  // namespace corvexa::kesta
