#pragma once
// One TLS connection to one streaming host: host ordering, name resolution, TCP connect
// under a time-out, socket options, and a TLS handshake accepted only by a PinnedVerifier.
// The resulting stream is blocking with receive and send time-outs: a read that waits
// longer than the read time-out fails with IoErrorKind::WouldBlock or TimedOut, which is
// how the frame reader wakes up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/pinning.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::kesta {

struct KeepaliveSettings {
    Duration idle = Duration::from_secs(5);      // before the first probe
    Duration interval = Duration::from_secs(2);  // between probes
    std::uint32_t retries = 2;                   // unanswered probes before the drop
};

// The log target of streaming connections.
inline constexpr std::string_view kConnectionLogTarget = "corvexa::kesta::connection";

// What differs between the users of the connector.
struct ConnectOptions {
    std::string_view log_target = kConnectionLogTarget;  // static text
    std::optional<KeepaliveSettings> keepalive;          // none: TCP keep-alive stays off
};

// Why one host could not be reached, for callers whose retry rules tell a wrong server
// from a flaky network.
enum class ConnectFailureKind : std::uint8_t {
    CertificateRefused,  // the verifier refused the server's certificate; `error` is an Error::Tls
    Other,               // name resolution, TCP, socket options, TLS set-up or a handshake that broke off
};
struct ConnectFailure {
    ConnectFailureKind kind;
    Error error;
};

// The TLS client stream over its TCP socket. Owned by one thread at a time (the one that
// logs in, then the io thread). Writes are gathered in memory and leave on flush() (or
// when 16 KiB have gathered), so a batch of frames goes out together. Destruction closes
// the socket without a TLS close message.
class TlsStream final : public ByteStream {
public:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    std::expected<void, IoError> flush() override;

    // Changes the socket's receive time-out (the io loop reads in short slices).
    std::expected<void, IoError> set_read_timeout(Duration d);
    // Sends the TLS close message (best effort) and shuts the socket down both ways.
    void shutdown() noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

struct Connection {
    std::unique_ptr<TlsStream> stream;
    std::string address;  // "host:port" of the host that answered
};

// The preferred host first (when the index is within the list), then the others in
// configured order. The input is copied, not changed.
config::HostList order_hosts(const config::HostList& hosts, std::optional<std::size_t> preferred);

// One host: resolves it (first address only), connects TCP under `connect_timeout`, sets
// TCP_NODELAY, the read and write time-outs and, when asked, keep-alive, then runs the TLS
// handshake. Logs under `options.log_target`: the attempt at DEBUG, success at INFO and a
// failure at WARN. The errors are those of connect_to_servers.
std::expected<Connection, ConnectFailure> connect_to_server(const std::string& host, std::uint16_t port,
                                                            Duration connect_timeout, Duration read_timeout,
                                                            Duration write_timeout, const ConnectOptions& options,
                                                            const PinnedVerifier& verifier);

// Tries each host in order and returns the first that completes the handshake; every
// failed attempt logs a warning, and when all fail the last attempt's error is returned.
// A set `shutdown` flag (read before each attempt) ends the call at once. Only the
// first resolved address of a host is tried. A pin mismatch or any other verification
// failure is an Error::Tls "TLS handshake with {} failed: {}"; other handshake failures
// are ConnectionRefused stream errors of the same text. Nothing here retries either.
Result<Connection> connect_to_servers(const config::HostList& hosts, Duration connect_timeout,
                                      Duration read_timeout, Duration write_timeout,
                                      const KeepaliveSettings& keepalive, const std::atomic<bool>* shutdown,
                                      const PinnedVerifier& verifier);

// The verifier of the streaming connection from its code-only settings: the hex pin and
// the accepted host names. A malformed pin is Error::config_invalid on
// "streaming.pin_sha256".
Result<std::shared_ptr<const PinnedVerifier>> streaming_verifier(std::string_view pin_hex,
                                                                 const std::vector<std::string>& allowed_hosts);

}  // namespace corvexa::kesta
