#pragma once
// The HTTPS client of one login call: HTTP/1.1 over Asio's TCP and OpenSSL streams, run
// on the calling coroutine's executor, so a request suspends instead of blocking a thread
// and stops at once when the coroutine is cancelled. One client serves the attempts of
// one call, each attempt on a connection of its own; it is dropped when the call returns.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::auth::detail {

// Trust for the login host: the operating system's store (system_trust_locations) and
// the extra anchors.
class TlsConfig {
public:
    struct Anchors;
    explicit TlsConfig(std::shared_ptr<const Anchors> extra) : extra_(std::move(extra)) {}
    const std::shared_ptr<const Anchors>& extra() const noexcept { return extra_; }

private:
    std::shared_ptr<const Anchors> extra_;  // null: the system store alone
};

// The TLS configuration of a login: TLS 1.2 or 1.3, host name checked, no client
// certificate, "http/1.1" offered. Extra PEM anchors that cannot be read give
// NetworkError "failed to build TLS trust verifier: {}".
Result<TlsConfig> auth_tls_config(std::string_view extra_ca_pem);

// Where the operating system's trust anchors are read from. SSL_CERT_FILE and SSL_CERT_DIR
// (a ':'-separated list) replace the defaults when set, as they do for OpenSSL itself.
// Otherwise the bundle file is OpenSSL's own default when it exists, else the first
// existing of the places the common Linux distributions keep theirs; the directory
// likewise. An OpenSSL linked into the module carries the default paths of the machine it
// was built on, which other distributions do not have.
struct TrustLocations {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool operator==(const TrustLocations&) const = default;
};
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using PathExists = std::function<bool(const std::string& path)>;
TrustLocations system_trust_locations(const EnvLookup& env, const PathExists& exists);
TrustLocations system_trust_locations();  // of this process and file system

// A login URL split for the request: scheme "http" or "https" (lower case), the host
// (IPv6 literals without brackets), the port (the scheme's own when absent), the Host
// header's value and the request target (path and query; "/" when the URL has no path).
// User information and the fragment are dropped. The error is a short reason.
struct LoginUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string authority;
    std::string target;
    bool operator==(const LoginUrl&) const = default;
};
std::expected<LoginUrl, std::string> parse_login_url(std::string_view url);

// A request that got no HTTP answer, as the client describes it.
struct TransportFailure {
    // CertificateRefused: the server's certificate failed verification; no request was sent.
    // OutOfMemory: the TLS handshake could not be given memory; `text` says so.
    enum class Cause : std::uint8_t { Connect, Timeout, Other, Cancelled, CertificateRefused, OutOfMemory };
    Cause cause = Cause::Other;
    std::string text;
};

// Connection failures and timeouts are worth another attempt; a refused certificate is not.
bool is_transient_network_error(const TransportFailure& f) noexcept;

struct HttpResponse {
    std::uint16_t status = 0;
    // A 2xx body, read whole and within the size limit; other statuses leave it unread.
    bool body_complete = false;
    util::SecretString body;
    // Why a 2xx body could not be read whole (it never quotes the body).
    std::string body_failure;
};

class HttpsClient {
public:
    struct Driver;

    // NetworkError "failed to build HTTP client: {}" when a setting cannot be used;
    // OutOfMemory when the TLS context cannot be allocated.
    static Result<HttpsClient> build(asio::any_io_executor ex, const TlsConfig& tls,
                                     const auvrel::LoginLimits& limits, std::string_view terminal_key);

    // POSTs the body to the URL with the login's three headers and waits for the answer.
    // The body stays referenced until the request has ended.
    asio::awaitable<std::expected<HttpResponse, TransportFailure>> post(std::string url, auvrel::BodyView body);

private:
    explicit HttpsClient(std::shared_ptr<Driver> d) : driver_(std::move(d)) {}
    std::shared_ptr<Driver> driver_;
};

}  // namespace corvexa::auth::detail
