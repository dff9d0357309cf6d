#pragma once
// The library's own mutexes count themselves on the thread that holds them, which holds
// the lock order's two rules where they could break: work a thread puts off until it holds
// none (`UnlockedWork`: the log's kept events, observability/log) runs where it lets go of
// its last, so that no log subscriber, Python's logging among them, runs under a library
// lock; and the binding's entries into Python and its waits to take the interpreter lock
// back look at the count and record any made with one held (`lock_rule_breaches`, which
// the test suites assert stays zero).
//
// Nothing here knows what the work is: the log stands on this unit, never the other way.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace corvexa::util {

// The library mutexes the calling thread holds now.
std::uint32_t library_locks_held() noexcept;

// Entries into foreign code (Python), and waits for the interpreter lock, made while a
// library mutex was held: counted, process wide, never reset, so that a test run can hold
// it at zero.
std::uint64_t lock_rule_breaches() noexcept;
void note_lock_rule_breach() noexcept;

// Work a thread puts off until it holds no library mutex: a thread_local of its owner,
// queued on that thread by `when_unlocked` and run there, once per queueing, where the
// guard of the thread's last library mutex ends (its unlock()). Work run so may take and
// let go of library mutexes and queue work again: what it queues runs after it returns,
// never inside it.
struct UnlockedWork {
    void (*run)() noexcept;
    UnlockedWork* next = nullptr;
    bool queued = false;
};
// Queues `work` on this thread (a no-op while it is queued already); with no library mutex
// held, and no work running, it runs at once.
void when_unlocked(UnlockedWork& work) noexcept;

namespace detail {
void count_lock() noexcept;
// The last one let go of runs the work queued meanwhile.
void count_unlock() noexcept;
}  // namespace detail

class CondVar;

// A std::mutex that counts itself (above). Lockable, so std::lock_guard, std::unique_lock
// and std::scoped_lock take it, and their end is where a thread's last one goes; a
// condition variable waits on it as `CondVar`.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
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
    friend class CondVar;
    std::mutex mu_;
};

// A condition variable over a held Mutex. A wait lets go of the mutex and takes it back
// under the mutex's own name, not through its unlock() and lock(): the count stays as it
// is (the waiting thread runs nothing meanwhile), and no work put off until the thread
// holds no library mutex runs inside the wait, where the wait's own bookkeeping is held.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(std::unique_lock<Mutex>& held) {
        Native n(held);
        cv_.wait(n.lock);
    }
    template <class Pred>
    void wait(std::unique_lock<Mutex>& held, Pred pred) {
        Native n(held);
        cv_.wait(n.lock, std::move(pred));
    }
    template <class Clock, class Dur>
    std::cv_status wait_until(std::unique_lock<Mutex>& held, const std::chrono::time_point<Clock, Dur>& until) {
        Native n(held);
        return cv_.wait_until(n.lock, until);
    }
    template <class Clock, class Dur, class Pred>
    bool wait_until(std::unique_lock<Mutex>& held, const std::chrono::time_point<Clock, Dur>& until, Pred pred) {
        Native n(held);
        return cv_.wait_until(n.lock, until, std::move(pred));
    }
    // As the standard's: a wait until the steady clock's now plus `span`.
    template <class Rep, class Period>
    std::cv_status wait_for(std::unique_lock<Mutex>& held, const std::chrono::duration<Rep, Period>& span) {
        return wait_until(held, std::chrono::steady_clock::now() + span);
    }
    template <class Rep, class Period, class Pred>
    bool wait_for(std::unique_lock<Mutex>& held, const std::chrono::duration<Rep, Period>& span, Pred pred) {
        return wait_until(held, std::chrono::steady_clock::now() + span, std::move(pred));
    }

private:
    // The held mutex's own lock for the length of one wait: adopted, and given back still
    // held however the wait ends (a predicate may throw), to `held`, which lets it go.
    struct Native {
        explicit Native(std::unique_lock<Mutex>& held) : lock(held.mutex()->mu_, std::adopt_lock) {}
        ~Native() { (void)lock.release(); }
        Native(const Native&) = delete;
        Native& operator=(const Native&) = delete;
        std::unique_lock<std::mutex> lock;
    };
    std::condition_variable cv_;
};

}  // namespace corvexa::util
