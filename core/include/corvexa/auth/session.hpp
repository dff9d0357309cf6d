#pragma once
// The Auvrel session that every historical request carries, and its coalesced refresh.
//
// Requests take a snapshot (identifier and version) per attempt. When the server rejects
// the session, the attempt calls refresh() with its snapshot: callers whose snapshot has
// the same version share one login, and a caller whose snapshot is already outdated gets
// the current session without waiting. Lock order: the refresh mutex, then the write side
// of the reader-writer lock; the login itself runs with only the refresh mutex held, so
// snapshots keep flowing meanwhile.
//
// Copies of a SessionToken share one session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/async.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::auth {

struct SessionSnapshot {
    util::SecretString session_id;
    std::uint64_t version = 0;
};

// The authentication error of the latest failed refresh login.
struct RefreshFailure {
    AuthErrorKind kind;
    std::string message;
};

// Error::Auth repeating the recorded failure; without one, ServerError
// "session refresh already failed for this token generation".
Error coalesced_refresh_error(const std::optional<RefreshFailure>& failure);

// What the token knows besides the session, for diagnostics and tests.
struct SessionState {
    std::uint64_t version = 0;
    std::uint64_t refresh_attempts = 0;  // completed refresh logins, saturating
    std::optional<RefreshFailure> last_failure;  // cleared by every successful refresh
};

class SessionToken {
public:
    // The session of the connect-time login and the inputs of that login, kept for every
    // re-login. Version 0, no attempts. The identifier is not checked again.
    SessionToken(util::SecretString session_id, std::string auth_url, std::string terminal_key,
                 config::MarketDataEnvironment environment, Credentials credentials,
                 auvrel::LoginOptions options = {});

    // Copies of the identifier and version, taken under the read lock. Fails only when
    // the calling coroutine is cancelled while it waits for the lock.
    util::Task<SessionSnapshot> snapshot() const;
    util::Task<util::SecretString> current_uuid() const;

    // The session to retry with after `seen` was rejected, or why there is none. A leader
    // gets its login's own error, and callers that waited for that login get
    // coalesced_refresh_error(). Cancelled during its login or while waiting for the
    // write lock, a leader leaves the token unchanged (its login result is discarded)
    // and releases both locks. Only the version is read from `seen`.
    util::Task<SessionSnapshot> refresh(const SessionSnapshot& seen) const;

    util::Task<SessionState> state() const;
    // Callers queued behind a running refresh login.
    std::size_t refresh_waiters() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvexa::auth
