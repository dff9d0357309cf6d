#include "corvexa/auth/session.hpp"

#include <limits>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/async_mutex.hpp"
#include "corvexa/util/async_rw_lock.hpp"
#include "corvexa/util/cancelled.hpp"

namespace corvexa::auth {

namespace {

constexpr std::string_view kTarget = "corvexa::auth::session";
constexpr std::string_view kRefreshCounter = "corvexa.auth.refresh";

// Everything a re-login needs; never changes after creation.
struct LoginInputs {
    std::string auth_url;
    std::string terminal_key;
    config::MarketDataEnvironment environment;
    Credentials credentials;
    auvrel::LoginOptions options;
};

}  // namespace

// Guarded by `lock`: the session and what refreshes record.
struct SessionToken::Shared {
    Shared(util::SecretString id, LoginInputs in) : session_id(std::move(id)), inputs(std::move(in)) {}

    util::AsyncRwLock lock;
    util::SecretString session_id;  // changes together with version, under the write lock
    std::uint64_t version = 0;
    std::uint64_t refresh_attempts = 0;
    std::optional<RefreshFailure> last_failure;
    const LoginInputs inputs;

    // Serialises the logins that refreshes start; guards no data.
    util::AsyncMutex refresh_lock;

    SessionSnapshot snapshot_locked() const { return {session_id, version}; }
};

namespace {

using Shared = SessionToken::Shared;

util::Task<SessionSnapshot> take_snapshot(std::shared_ptr<Shared> s) {
    auto read = co_await s->lock.read();
    if (!read) co_return fail(std::move(read.error()));
    co_return s->snapshot_locked();
}

util::Task<SessionSnapshot> refresh_from(std::shared_ptr<Shared> s, std::uint64_t seen) {
    std::uint64_t attempts_seen = 0;
    {
        auto read = co_await s->lock.read();
        if (!read) co_return fail(std::move(read.error()));
        // Already replaced since the caller's snapshot: no login and no wait.
        if (s->version != seen) co_return s->snapshot_locked();
        attempts_seen = s->refresh_attempts;
    }

    // Declared first, released last: after the write lock and the copied inputs.
    auto refresh_guard = co_await s->refresh_lock.lock();
    if (!refresh_guard) co_return fail(std::move(refresh_guard.error()));

    std::optional<LoginInputs> inputs;
    {
        auto read = co_await s->lock.read();
        if (!read) co_return fail(std::move(read.error()));
        if (s->version != seen) co_return s->snapshot_locked();  // another caller's refresh succeeded
        if (s->refresh_attempts != attempts_seen) co_return fail(coalesced_refresh_error(s->last_failure));
        inputs.emplace(s->inputs);
    }

    auto login = co_await auvrel::authenticate_at(inputs->auth_url, inputs->terminal_key, inputs->credentials,
                                                  inputs->environment, inputs->options);
    // A cancelled leader changes nothing; the next waiter then finds the attempts
    // unchanged and logs in itself.
    if (!login && util::is_cancelled(login.error())) co_return fail(std::move(login.error()));

    auto write = co_await s->lock.write();
    if (!write) co_return fail(std::move(write.error()));  // cancelled: the login's result is discarded
    if (s->refresh_attempts != std::numeric_limits<std::uint64_t>::max()) ++s->refresh_attempts;
    if (!login) {
        if (const auto* auth_error = login.error().get_if<Error::Auth>())
            s->last_failure = RefreshFailure{auth_error->kind, auth_error->message};
        co_return fail(std::move(login.error()));
    }
    s->last_failure.reset();
    s->session_id = std::move(login->session_id);
    ++s->version;
    metrics::counter_add(kRefreshCounter);
    log::info(kTarget, "session refreshed after Unauthenticated", {{"version", s->version}});
    co_return s->snapshot_locked();
}

}  // namespace

Error coalesced_refresh_error(const std::optional<RefreshFailure>& failure) {
    if (!failure)
        return Error::auth(AuthErrorKind::ServerError, "session refresh already failed for this token generation");
    return Error::auth(failure->kind, failure->message);
}

SessionToken::SessionToken(util::SecretString session_id, std::string auth_url, std::string terminal_key,
                           config::MarketDataEnvironment environment, Credentials credentials,
                           auvrel::LoginOptions options)
    : shared_(std::make_shared<Shared>(
          std::move(session_id), LoginInputs{std::move(auth_url), std::move(terminal_key), environment,
                                             std::move(credentials), std::move(options)})) {}

util::Task<SessionSnapshot> SessionToken::snapshot() const { return take_snapshot(shared_); }

util::Task<util::SecretString> SessionToken::current_uuid() const {
    return [](std::shared_ptr<Shared> s) -> util::Task<util::SecretString> {
        auto snap = co_await take_snapshot(std::move(s));
        if (!snap) co_return fail(std::move(snap.error()));
        co_return std::move(snap->session_id);
    }(shared_);
}

util::Task<SessionSnapshot> SessionToken::refresh(const SessionSnapshot& seen) const {
    return refresh_from(shared_, seen.version);
}

util::Task<SessionState> SessionToken::state() const {
    return [](std::shared_ptr<Shared> s) -> util::Task<SessionState> {
        auto read = co_await s->lock.read();
        if (!read) co_return fail(std::move(read.error()));
        co_return SessionState{s->version, s->refresh_attempts, s->last_failure};
    }(shared_);
}

std::size_t SessionToken::refresh_waiters() const { return shared_->refresh_lock.waiting(); }

}  // namespace corvexa::auth
