#include "corvexa/auth/auvrel.hpp"

#include <arpa/inet.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/random_id.hpp"
#include "corvexa/util/sleep.hpp"
#include "corvexa/util/text.hpp"
#include "https_client.hpp"
#include "response_reader.hpp"

namespace corvexa::auth::auvrel {

namespace {

constexpr std::string_view kRequestsCounter = "corvexa.auth.requests";
constexpr std::string_view kLatencyHistogram = "corvexa.auth.latency_ms";

Error auth_error(AuthErrorKind kind, std::string message) { return Error::auth(kind, std::move(message)); }

Error request_failed(AuthErrorKind kind, std::string_view description) {
    return auth_error(kind, fmt::format("Auvrel API request failed: {}", description));
}

bool is_loopback_host(const std::string& host) {
    if (text::ascii_lower(host) == "localhost") return true;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// A URL the login can use, checked before every attempt. Plain http would expose the
// credentials on the network, so it is accepted for loopback hosts only. Any failure
// here is final: a retry cannot mend the URL.
VoidResult check_login_url(const std::string& url) {
    const auto parsed = detail::parse_login_url(url);
    if (!parsed) return fail(request_failed(AuthErrorKind::ServerError, fmt::format("invalid URL: {}", parsed.error())));
    if (parsed->scheme == "http" && !is_loopback_host(parsed->host))
        return fail(request_failed(AuthErrorKind::ServerError,
                                   "plain http login URLs are accepted for loopback hosts only"));
    return {};
}

std::string email_label(const Credentials& credentials) {
    const auto email = credentials.email();
    if (!email) return "<api-key>";
    return redacted_email_prefix(*email);
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

asio::awaitable<Result<AuthResponse>> authenticate_at(std::string url, std::string terminal_key,
                                                      Credentials credentials,
                                                      config::MarketDataEnvironment environment,
                                                      LoginOptions options) {
    metrics::counter_add(kRequestsCounter);
    const auto start = std::chrono::steady_clock::now();

    auto tls = detail::auth_tls_config(options.extra_ca_pem);
    if (!tls) co_return fail(std::move(tls.error()));
    auto client = detail::HttpsClient::build(co_await asio::this_coro::executor, *tls, options.limits, terminal_key);
    if (!client) co_return fail(std::move(client.error()));

    const AuthRequest request = AuthRequest::from(credentials, environment);
    log::debug(kLogTarget, "authenticating against Auvrel API", {{"email_prefix", email_label(credentials)}});
    log::trace(kLogTarget, "Auvrel auth URL", {{"url", text::redacted_url(url)}});

    for (std::uint64_t attempt = 1;; ++attempt) {
        if (auto usable = check_login_url(url); !usable) co_return fail(std::move(usable.error()));
        auto body = auth_request_body_bytes(request);
        if (!body) co_return fail(std::move(body.error()));
        auto sent = co_await client->post(url, std::move(*body));

        if (!sent) {
            const detail::TransportFailure& f = sent.error();
            using Cause = detail::TransportFailure::Cause;
            if (f.cause == Cause::Cancelled) co_return fail(util::cancelled_error());
            if (f.cause == Cause::OutOfMemory) co_return fail(Error::OutOfMemory{f.text});
            if (detail::is_transient_network_error(f) && attempt < kMaxLoginAttempts) {
                log::warn(kLogTarget, "Auvrel auth request failed (transient), retrying",
                          {{"attempt", attempt},
                           {"max", kMaxLoginAttempts},
                           {"error", f.text},
                           {"delay_secs", options.limits.retry_delay.secs}});
                if (auto slept = co_await util::sleep_for(options.limits.retry_delay); !slept)
                    co_return fail(std::move(slept.error()));
                continue;
            }
            // A refused certificate is a failure to connect, though never a transient one.
            const AuthErrorKind kind = f.cause == Cause::Timeout ? AuthErrorKind::Timeout
                                       : f.cause == Cause::Connect || f.cause == Cause::CertificateRefused
                                           ? AuthErrorKind::NetworkError
                                           : AuthErrorKind::ServerError;
            co_return fail(request_failed(kind, f.text));
        }

        const std::uint16_t status = sent->status;
        if (status == 401 || status == 404)
            co_return fail(auth_error(AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"));
        if (status < 200 || status > 299) co_return fail(auth_error(AuthErrorKind::ServerError, server_error_message(status)));
        auto response = sent->body_complete ? detail::read_auth_response(sent->body.view())
                                            : std::unexpected(sent->body_failure.empty() ? std::string("body unreadable")
                                                                                         : sent->body_failure);
        // Either reason names what was wrong without quoting the answer.
        if (!response)
            co_return fail(auth_error(AuthErrorKind::ServerError,
                                      fmt::format("authentication response was malformed: {}", response.error())));
        if (const auto uuid = util::random_id::validate_uuid_format(response->session_id.view()); !uuid)
            co_return fail(auth_error(AuthErrorKind::ServerError,
                                      fmt::format("Auvrel API returned invalid session UUID ({}): {}", "redacted",
                                                  uuid.error())));
        log::debug(kLogTarget, "authenticated successfully (session_id redacted)");
        metrics::histogram_record(kLatencyHistogram, millis_since(start));
        co_return std::move(*response);
    }
}

}  // namespace corvexa::auth::auvrel
