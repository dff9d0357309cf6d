#include "corvexa/flatfiles/session.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/tls/payload.hpp"
#include "corvexa/util/cancelled.hpp"

namespace corvexa::flatfiles {
namespace {

constexpr std::string_view kVersionJson = R"({"terminal.version":"1.8.6-A","client":"corvexa"})";

Duration until(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Duration::from_millis(1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return Duration{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Flat-file connections log under the flat-file target and set no TCP keep-alive: the
// per-host deadline and the per-frame read limit are their only time limits.
tls::ConnectOptions connect_options(util::Stop stop) { return {kLogTarget, "flat-file", std::move(stop), std::nullopt}; }

// A certificate the verifier refused stays the connector's TLS error, which no further
// download attempt retries (the host walk still goes on to the next host); every other
// failure to connect is an I/O error, so that the retry rules can tell a wrong server
// from a flaky network.
Error connect_error(tls::ConnectFailure f) {
    if (f.kind == tls::ConnectFailureKind::CertificateRefused) return std::move(f.error);
    const auto* s = f.error.get_if<Error::Stream>();
    if (s == nullptr) return std::move(f.error);
    return Error::io(IoError{IoErrorKind::ConnectionRefused, 0, s->message});
}

bool is_terminal_reason(std::uint16_t reason) noexcept {
    switch (reason) {
        case 0: case 1: case 2: case 3: case 6: case 9: case 12: case 13: case 17: case 18: return true;
        default: return false;
    }
}

}  // namespace

std::string host_address(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

Error naming_host(Error e, std::string_view address) {
    if (util::is_cancelled(e) || e.display().find(address) != std::string::npos) return e;
    const std::string note = host_note(address);
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Error::FlatFilesUnavailable>) {
                FlatFilesUnavailableReason reason = *v.reason;
                reason.host = address;
                v = Error::FlatFilesUnavailable{std::move(reason)};
            } else if constexpr (requires { v.error.text; }) {
                v.error.text += note;  // I/O, TLS and HTTP errors
            } else if constexpr (requires { v.message; }) {
                v.message += note;
            }
            // The rest (a deadline, partial results, reentrancy) holds no text of its own and
            // is no failure of a host.
        },
        e.v);
    return e;
}

std::vector<std::uint8_t> build_version_payload() {
    std::vector<std::uint8_t> out(4 + kVersionJson.size());
    const auto n = static_cast<std::uint32_t>(kVersionJson.size());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    std::copy(kVersionJson.begin(), kVersionJson.end(), out.begin() + 4);
    return out;
}

Result<std::unique_ptr<tls::TlsStream>> connect_tls(const std::string& host, std::uint16_t port,
                                                      const tls::PinnedVerifier& verifier,
                                                      Clock::time_point deadline, const util::Stop& stop) {
    const Duration left = until(deadline);
    const tls::ConnectOptions options = connect_options(stop);
    // Receive and send limits cover the handshake; reads after it go in short slices.
    auto conn = tls::connect_to_server(host, port, left, left, left, options, verifier);
    if (!conn) return fail(connect_error(std::move(conn.error())));
    if (auto r = conn->stream->set_read_timeout(Duration::from_millis(kReadSlice.count())); !r)
        return fail(Error::io(std::move(r.error())));
    return std::move(conn->stream);
}

Result<std::string> login(tls::TlsStream& stream, const auth::Credentials& credentials,
                          Clock::time_point deadline, const util::Stop& stop) {
    auto payload = tls::build_login_payload(credentials);
    if (!payload) return fail(std::move(payload.error()));
    if (auto r = write_frame(stream, std::span<const std::uint8_t>(payload->data(), payload->size()), code::LOGIN, -1);
        !r)
        return fail(std::move(r.error()));
    if (auto r = write_frame(stream, build_version_payload(), code::VERSION, -1); !r) return fail(std::move(r.error()));

    bool token = false;
    std::optional<std::string> bundle;
    for (int i = 0; i < 6; ++i) {
        auto frame = read_frame(stream, deadline, stop);
        if (!frame) return fail(std::move(frame.error()));
        switch (frame->code) {
            case code::SESSION_TOKEN:
            case code::SESSION_TOKEN_ALT: token = true; break;
            case code::METADATA: bundle = lossy_utf8(frame->payload); break;
            case code::NOTICE: break;
            case code::DISCONNECTED: {
                const std::uint16_t reason = disconnect_reason(frame->payload);
                stream.shutdown();
                return fail(Error::FlatFilesUnavailable{FlatFilesUnavailableReason{FlatFilesUnavailableReason::AuthRejected{reason}}});
            }
            default:
                return fail(Error::auth(AuthErrorKind::ServerError,
                                        fmt::format("unexpected historical frame during login: msg={} size={}",
                                                    frame->code, frame->payload.size())));
        }
        if (token && bundle) return std::move(*bundle);
    }
    if (!bundle) return fail(Error::auth(AuthErrorKind::ServerError, "market-data auth did not return METADATA bundle"));
    return fail(Error::auth(AuthErrorKind::ServerError, "market-data auth did not return SESSION_TOKEN"));
}

bool is_terminal_login_error(const Error& e) noexcept {
    // What the account's credentials or the service decided ends the walk; a failure of
    // one host, its certificate refused included, does not: each host is verified on its
    // own.
    if (e.is<Error::Auth>()) return true;
    const auto* f = e.get_if<Error::FlatFilesUnavailable>();
    if (f == nullptr) return false;
    if (std::holds_alternative<FlatFilesUnavailableReason::RequestRejected>(f->reason->v)) return true;
    if (const auto* a = std::get_if<FlatFilesUnavailableReason::AuthRejected>(&f->reason->v))
        return is_terminal_reason(a->remove_reason);
    return false;
}

bool error_is_transient(const Error& e) noexcept {
    if (util::is_cancelled(e)) return false;
    if (const auto* f = e.get_if<Error::FlatFilesUnavailable>()) {
        if (std::holds_alternative<FlatFilesUnavailableReason::Truncated>(f->reason->v)) return true;
        if (const auto* a = std::get_if<FlatFilesUnavailableReason::AuthRejected>(&f->reason->v)) {
            switch (a->remove_reason) {
                case 0: case 1: case 2: case 3: case 6: case 9: case 13: case 17: case 18: return false;
                default: return true;
            }
        }
        return false;
    }
    if (const auto* io = e.get_if<Error::Io>()) {
        if (io->error.kind == IoErrorKind::PermissionDenied) return false;
        const int os = io->error.os_code;
        // A file the file system will not let grow (EFBIG: a size limit of the process or of
        // the file system) fails the same way however often it is fetched again.
        return os != EROFS && os != ENOSPC && os != EDQUOT && os != EFBIG && os != EACCES && os != EPERM;
    }
    return false;
}

Result<AuthedSession> connect_and_login(const auth::Credentials& credentials, const config::FlatFilesConfig& settings,
                                        const tls::PinnedVerifier& verifier, const util::Stop& stop,
                                        RefusedHosts& refused) {
    const std::uint64_t limit = std::max<std::uint64_t>(settings.connect_timeout_secs, 1);
    std::optional<Error> last;
    std::optional<Error> transient;  // the walk's last failure that another attempt may mend
    refused.at.resize(std::max(refused.at.size(), settings.hosts.size()), false);
    for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
        if (refused.at[i]) continue;
        const auto& [host, port] = settings.hosts[i];
        const std::string address = host_address(host, port);
        if (stop.requested()) return fail(util::cancelled_error());
        const auto deadline = Clock::now() + std::chrono::seconds(std::min<std::uint64_t>(limit, 1u << 30));
        auto attempt = [&]() -> Result<AuthedSession> {
            auto stream = connect_tls(host, port, verifier, deadline, stop);
            if (!stream) return fail(std::move(stream.error()));
            auto bundle = login(**stream, credentials, deadline, stop);
            if (!bundle) return fail(std::move(bundle.error()));
            return AuthedSession{std::move(*stream), std::move(*bundle), address};
        }();
        if (attempt) return attempt;
        Error err = std::move(attempt.error());
        // A handshake the stop broke off fails as the connector's own error; it is no
        // failure of the host, to be tried on the next.
        if (util::is_cancelled(err) || (stop.requested())) return fail(util::cancelled_error());
        if (Clock::now() >= deadline) {
            const auto* io = err.get_if<Error::Io>();
            if (io != nullptr && (io->error.kind == IoErrorKind::TimedOut || io->error.kind == IoErrorKind::WouldBlock ||
                                  io->error.kind == IoErrorKind::ConnectionRefused))
                err = Error::io(IoError{IoErrorKind::TimedOut, 0,
                                        fmt::format("market-data connect/login to {} timed out after {}s", address,
                                                    limit)});
        }
        err = naming_host(std::move(err), address);
        if (is_terminal_login_error(err)) return fail(std::move(err));
        if (err.is<Error::Tls>()) {
            refused.at[i] = true;
            refused.last = err;
        } else if (error_is_transient(err)) {
            transient = err;
        }
        last = std::move(err);
    }
    // A host that failed for a while (a stalled login, a reset) would be passed over if a
    // later host's refusal, which no attempt retries, were the walk's error: the request
    // would end on the refusal while that host might serve the next attempt.
    if (transient) return fail(std::move(*transient));
    if (!last && refused.last) return fail(Error(*refused.last));
    if (!last) return fail(Error::config_missing("orva.hosts"));
    return fail(std::move(*last));
}

}  // namespace corvexa::flatfiles
