#pragma once
// The HTTPS client of one login call: libcurl driven by the calling coroutine's executor,
// so a request suspends instead of blocking a thread and stops at once when the
// coroutine is cancelled. One client serves the attempts of one call and may carry
// several of them over one connection; it is dropped when the call returns.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::auth::detail {

// Trust for the login host: the operating system's store, OpenSSL's default locations
// (SSL_CERT_FILE, SSL_CERT_DIR) and the extra anchors.
class TlsConfig {
public:
    struct Anchors;
    explicit TlsConfig(std::shared_ptr<const Anchors> extra) : extra_(std::move(extra)) {}
    const std::shared_ptr<const Anchors>& extra() const noexcept { return extra_; }

private:
    std::shared_ptr<const Anchors> extra_;  // null: the system store alone
};

// The TLS configuration of a login: TLS 1.2 or 1.3, host name checked, no client
// certificate, "h2" and "http/1.1" offered. Extra PEM anchors that cannot be read give
// NetworkError "failed to build TLS trust verifier: {}".
Result<TlsConfig> auth_tls_config(std::string_view extra_ca_pem);

// A request that got no HTTP answer, as the client describes it.
struct TransportFailure {
    enum class Cause : std::uint8_t { Connect, Timeout, Other, Cancelled };
    Cause cause = Cause::Other;
    std::string text;
};

// Connection failures and timeouts are worth another attempt.
bool is_transient_network_error(const TransportFailure& f) noexcept;

struct HttpResponse {
    std::uint16_t status = 0;
    // A 2xx body, read whole and within the size limit; other statuses leave it unread.
    bool body_complete = false;
    util::SecretString body;
};

class HttpsClient {
public:
    struct Driver;

    // NetworkError "failed to build HTTP client: {}" when libcurl refuses a setting.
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
