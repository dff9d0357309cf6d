#pragma once
// A reader-writer lock for coroutines, fair to writers: requests are served in arrival
// order, so a waiting writer holds back every reader that arrives after it, and readers
// queued together behind a writer enter together once it leaves.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "corvexa/error.hpp"
#include "corvexa/util/detail/wait_core.hpp"

namespace corvexa::util {

namespace detail {
class RwLockCore;
}

// Shared access; released when destroyed (or by reset()).
class ReadGuard : public detail::Lease {
public:
    using Lease::Lease;
};

// Exclusive access; released when destroyed (or by reset()).
class WriteGuard : public detail::Lease {
public:
    using Lease::Lease;
};

class AsyncRwLock {
public:
    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;
    ~AsyncRwLock();

    // Wait for access. A coroutine cancelled while it waits gets cancelled_error() and holds
    // nothing; a cancelled writer no longer holds back the readers behind it.
    asio::awaitable<Result<ReadGuard>> read();
    asio::awaitable<Result<WriteGuard>> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    std::size_t waiting() const;

private:
    std::shared_ptr<detail::RwLockCore> core_;
};

}  // namespace corvexa::util
