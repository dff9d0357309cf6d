#pragma once
// The library's own mutexes count themselves on the thread that holds them, which holds
// the lock order's two rules where they could break: a log event emitted under one is kept
// on its thread until that thread has let go of its last (log::emit), so that no log
// subscriber, Python's logging among them, runs under a library lock; and the binding's
// entry into Python looks at the count and records any entry made with one held
// (`lock_rule_breaches`, which the test suites assert stays zero).
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvexa::util {

// The library mutexes the calling thread holds now.
std::uint32_t library_locks_held() noexcept;

// Entries into foreign code (Python) made while a library mutex was held: counted, process
// wide, never reset, so that a test run can hold it at zero.
std::uint64_t lock_rule_breaches() noexcept;
void note_lock_rule_breach() noexcept;

namespace detail {
void count_lock() noexcept;
// The last one let go of runs what waited for it (the thread's kept log events).
void count_unlock() noexcept;
}  // namespace detail

// A std::mutex that counts itself (above). Lockable, so std::lock_guard, std::unique_lock
// and std::scoped_lock take it; a condition variable waits on it as
// std::condition_variable_any (`CondVar`).
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        mu_.lock();
        detail::count_lock();
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        detail::count_lock();
        return true;
    }
    void unlock() {
        mu_.unlock();
        detail::count_unlock();
    }

private:
    std::mutex mu_;
};

using CondVar = std::condition_variable_any;

}  // namespace corvexa::util
