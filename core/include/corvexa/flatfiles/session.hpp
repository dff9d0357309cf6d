#pragma once
// A logged-in flat-file session: pinned TLS to one of the flat-file hosts, the login and
// version frames, and the answers that make a session usable. One session serves one
// download attempt and is dropped after it; nothing is pooled.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/util/stop.hpp"
#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/flatfiles.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/framing.hpp"
#include "corvexa/tls/connection.hpp"
#include "corvexa/tls/pinning.hpp"

namespace corvexa::flatfiles {

// The log target of everything a flat-file request does, its connections included.
inline constexpr std::string_view kLogTarget = "flatfiles";

// Socket receive slice: how often a blocked read looks at its deadline and its stop.
inline constexpr auto kReadSlice = util::kStopSlice;

struct AuthedSession {
    std::unique_ptr<tls::TlsStream> stream;  // dropping it closes without a TLS close message
    std::string bundle;                        // the METADATA text
    std::string address;                       // host_address() of the host it is logged in to
};

// "host:port", as the texts of a flat-file host's failures name it.
std::string host_address(std::string_view host, std::uint16_t port);

// `e`, a failure of an attempt on the host at `address`, naming that host: host_note()
// after the text of its kind (an I/O error's OS code still last), unless its text names the
// host already (the connector's handshake and resolver texts, a stalled login's). A stop
// stays the stop, and the kind is kept, so what is retried and what ends the walk is as
// before.
Error naming_host(Error e, std::string_view address);

// The 53-byte version payload: [u32 length]{"terminal.version":"1.8.6-A","client":"corvexa"}.
std::vector<std::uint8_t> build_version_payload();

// TCP and TLS to one host under `deadline`, accepted only by `verifier`. A certificate
// the verifier refuses is Error::Tls (never worth another try); other connect and
// handshake failures are Error::Io. A set `stop` ends the handshake within a slice.
Result<std::unique_ptr<tls::TlsStream>> connect_tls(const std::string& host, std::uint16_t port,
                                                      const tls::PinnedVerifier& verifier,
                                                      Clock::time_point deadline,
                                                      const util::Stop& stop);

// Sends the login and version frames and reads at most six answers. Returns the METADATA
// bundle once both a session token and a bundle have arrived. DISCONNECTED ends it with
// FlatFilesUnavailable AuthRejected (after a TLS close message); an unknown code, or six
// frames without success, is Error::Auth ServerError.
Result<std::string> login(tls::TlsStream& stream, const auth::Credentials& credentials,
                          Clock::time_point deadline, const util::Stop& stop);

// Whether a host's failure ends the walk over the hosts.
bool is_terminal_login_error(const Error& e) noexcept;
// Whether a failed attempt is worth another: what a host did that a later attempt may mend
// (a reset, a stall, a cut stream, a DISCONNECTED whose reason is not final), or an I/O
// failure the file system does not refuse for good. The walk keeps such a failure of one
// host over a later host's; the request's retry loop tries again on it.
bool error_is_transient(const Error& e) noexcept;

// The hosts whose TLS connection one request has seen refused (a certificate or key that
// is not the pinned one, a failed handshake), by their place in `settings.hosts`, kept
// across the request's attempts: a refusal is never retried, so a later walk passes them
// by.
struct RefusedHosts {
    std::vector<bool> at;
    std::optional<Error> last;  // the latest refusal, the error of a walk that finds no other host
};

// Tries `settings.hosts` in order, each under max(connect_timeout_secs, 1) s for connect
// and login together, passing by those `refused` holds and adding those that refuse now.
// Returns the first logged-in session, a terminal failure at once, or else the last
// failure that error_is_transient() holds worth another attempt, whatever a later host
// said (a refusal among them); a walk that met none ends on its last host's error (a
// refusal of an earlier walk when no host was left to try). Each host's failure names that
// host (naming_host). An empty list is config_missing("orva.hosts"). A set `stop` ends it
// at its handshake's or login's next slice with util::cancelled_error().
Result<AuthedSession> connect_and_login(const auth::Credentials& credentials, const config::FlatFilesConfig& settings,
                                        const tls::PinnedVerifier& verifier, const util::Stop& stop,
                                        RefusedHosts& refused);

}  // namespace corvexa::flatfiles
