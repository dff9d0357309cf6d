#pragma once
// A mutex for coroutines that may be held across waits. Lockers are served strictly in
// arrival order; try_lock never jumps the queue.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "corvexa/error.hpp"
#include "corvexa/util/detail/wait_core.hpp"

namespace corvexa::util {

namespace detail {
class MutexCore;
}

// Holds the lock; unlocks when destroyed (or by reset()).
class MutexGuard : public detail::Lease {
public:
    using Lease::Lease;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the lock. A coroutine cancelled while it waits gets cancelled_error() and
    // does not hold the lock.
    asio::awaitable<Result<MutexGuard>> lock();
    std::optional<MutexGuard> try_lock();

    bool is_locked() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace corvexa::util
