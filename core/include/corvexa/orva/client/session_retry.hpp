#pragma once
// The session side of the retry loops: a fresh snapshot per attempt and the coalesced
// refresh after UNAUTHENTICATED, both over a shared SessionToken.
#include <asio/error.hpp>

#include <system_error>
#include <utility>

#include "corvexa/auth/session.hpp"
#include "corvexa/util/async.hpp"

namespace corvexa::orva {

namespace detail {

// The coroutines take the token by value: each call's frame owns its copy, so a call
// never reads from the callable that started it, however long it stays suspended.
inline asio::awaitable<auth::SessionSnapshot> take_snapshot(auth::SessionToken session) {
    auto taking = session.snapshot();
    Result<auth::SessionSnapshot> snap = co_await std::move(taking);
    if (!snap) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(*snap);
}

inline util::Task<void> refresh_after(auth::SessionToken session, const auth::SessionSnapshot& seen) {
    auto refreshing = session.refresh(seen);
    Result<auth::SessionSnapshot> fresh = co_await std::move(refreshing);
    if (!fresh) co_return fail(std::move(fresh.error()));
    co_return Result<void>{};
}

}  // namespace detail

// snapshot() for the retry loops. The token fails a snapshot only when the request is
// cancelled while it waits for the lock; the request then unwinds like any cancelled
// coroutine.
inline auto session_snapshot(auth::SessionToken session) {
    return [session = std::move(session)] { return detail::take_snapshot(session); };
}

// refresh(seen) for the retry loops: the new session itself is not needed, since the
// next attempt takes its own snapshot.
inline auto session_refresh(auth::SessionToken session) {
    return [session = std::move(session)](const auth::SessionSnapshot& seen) {
        return detail::refresh_after(session, seen);
    };
}

}  // namespace corvexa::orva
