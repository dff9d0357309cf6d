#pragma once
// The Auvrel login: one HTTPS POST of the credentials as JSON to the login URL, answered
// by a session identifier and the account record. A connection failure or timeout is
// retried, three attempts in all; nothing else is.
//
// The password, the API key, the request body and the session identifier appear in no log
// event and no error text. Every failure is Error::Auth.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/auth/tiers.hpp"
#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::auth {

// The answer of a successful login.
struct AuthResponse {
    util::SecretString session_id;  // passed the UUID format check
    std::optional<AuthUser> user;   // none: the answer had no account record
    std::optional<std::string> session_created;  // as sent, not interpreted
};

namespace auvrel {

inline constexpr std::string_view kLogTarget = "corvexa::auth::auvrel";

// The attempts of one login, the first included, when each fails to connect or times out.
// With the default limits a login service that answers nothing is given up after
// kMaxLoginAttempts * total + (kMaxLoginAttempts - 1) * retry_delay.
inline constexpr std::uint64_t kMaxLoginAttempts = 3;

// Time and size limits of one login call. Production uses the defaults; tests shorten them.
struct LoginLimits {
    Duration total = Duration::from_secs(10);       // per attempt, connecting to end of response
    Duration connect = Duration::from_secs(5);      // per attempt, the connection alone
    Duration retry_delay = Duration::from_secs(2);  // between attempts
    std::size_t max_response_bytes = 64 * 1024;     // a longer 2xx body is malformed
};

struct LoginOptions {
    // PEM trust anchors accepted besides the operating system's store (and the file that
    // OpenSSL's SSL_CERT_FILE names). Code-only: never read from the environment or a
    // .env file.
    std::string extra_ca_pem;
    LoginLimits limits;
};

// The login body. Borrows the credential texts; members are written in declaration order
// and only when present.
struct AuthRequest {
    std::optional<std::string_view> email;     // e-mail and password logins only
    std::optional<std::string_view> password;
    std::optional<std::string_view> api_key;
    bool stage = false;  // writes "authEnv":{"envType":"STAGE"}

    // An e-mail held with an API key is never sent. The environment member is present
    // for STAGE only.
    static AuthRequest from(const Credentials& credentials, config::MarketDataEnvironment environment);
};

// The encoded body: the only copy of the password or key that a login makes. Its buffer
// starts with 128 bytes of capacity and is overwritten with zeros, over its whole
// capacity, before its memory is released.
class SecretJsonBody {
public:
    static constexpr std::size_t kInitialCapacity = 128;

    SecretJsonBody(const SecretJsonBody&) = delete;
    SecretJsonBody& operator=(const SecretJsonBody&) = delete;

    std::string_view bytes() const noexcept { return {buf_.data(), buf_.size()}; }
    std::size_t capacity() const noexcept { return buf_.capacity(); }

private:
    friend class BodyWriter;
    SecretJsonBody() { buf_.reserve(kInitialCapacity); }

    std::vector<char, util::WipingAllocator<char>> buf_;
};

// Shared read-only view; the buffer is wiped when the last view goes.
using BodyView = std::shared_ptr<const SecretJsonBody>;

// Compact JSON of the request. A credential text that is not UTF-8 cannot be encoded:
// ServerError "failed to encode auth request: {}".
Result<BodyView> auth_request_body_bytes(const AuthRequest& request);

// The e-mail label of the login's log events: up to three characters of the local part,
// "...@" and the domain; "<redacted>" without a usable at sign.
std::string redacted_email_prefix(std::string_view email);

// "authentication failed (server returned HTTP {status})".
std::string server_error_message(std::uint16_t status);

// Logs in. Up to three attempts, options.limits.retry_delay apart, when an attempt fails
// to connect or times out. Results:
//   401, 404                 InvalidCredentials "invalid credentials (server returned 401/404)"
//   other non-2xx (3xx too)  ServerError server_error_message(status); redirects are not followed
//   bad 2xx body             ServerError "authentication response was malformed: {reason}", the
//                            reason saying how the body was cut or not read whole, or
//                            what in it is not the answer (invalid JSON, a field missing)
//   session id not a UUID    ServerError "Auvrel API returned invalid session UUID (redacted): {reason}"
//   transport failure        Timeout / NetworkError / ServerError "Auvrel API request failed: {text}"
// An http:// URL is accepted for loopback hosts only (anything else is an unusable URL).
// Must run on a strand (every spawned task does). Cancelling the calling coroutine stops
// the request at once and releases everything; it then returns the cancellation error.
asio::awaitable<Result<AuthResponse>> authenticate_at(std::string url, std::string terminal_key,
                                                      Credentials credentials,
                                                      config::MarketDataEnvironment environment,
                                                      LoginOptions options = {});

}  // namespace auvrel
}  // namespace corvexa::auth
