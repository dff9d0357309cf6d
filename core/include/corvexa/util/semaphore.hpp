#pragma once
// A counting semaphore for coroutines. Waiters are served strictly in arrival order: a
// released permit goes to the longest waiter, and try_acquire never jumps the queue.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "corvexa/error.hpp"
#include "corvexa/util/detail/wait_core.hpp"

namespace corvexa::util {

namespace detail {
class SemaphoreCore;
}

// One permit, returned to its semaphore when destroyed (or by reset()).
class SemaphorePermit : public detail::Lease {
public:
    using Lease::Lease;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // Waits for a permit. A coroutine cancelled while it waits gets cancelled_error() and
    // takes no permit. The semaphore may be destroyed while permits are out.
    asio::awaitable<Result<SemaphorePermit>> acquire();
    // A permit if one is free and nobody is waiting; never waits.
    std::optional<SemaphorePermit> try_acquire();

    std::size_t available() const;  // free permits
    std::size_t waiting() const;    // parked acquires

private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace corvexa::util
