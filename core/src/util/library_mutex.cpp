#include "corvexa/util/library_mutex.hpp"

#include <atomic>

namespace corvexa::util {

namespace {

thread_local std::uint32_t t_held = 0;
// This thread's queued work, first queued first, and whether it is running it now.
thread_local UnlockedWork* t_first = nullptr;
thread_local UnlockedWork* t_last = nullptr;
thread_local bool t_running = false;
std::atomic<std::uint64_t> g_breaches{0};

void run_queued() noexcept {
    t_running = true;
    while (UnlockedWork* work = t_first) {
        t_first = work->next;
        if (t_first == nullptr) t_last = nullptr;
        work->next = nullptr;
        work->queued = false;
        work->run();
    }
    t_running = false;
}

}  // namespace

std::uint32_t library_locks_held() noexcept { return t_held; }

std::uint64_t lock_rule_breaches() noexcept { return g_breaches.load(std::memory_order_relaxed); }

void note_lock_rule_breach() noexcept { g_breaches.fetch_add(1, std::memory_order_relaxed); }

void when_unlocked(UnlockedWork& work) noexcept {
    if (!work.queued) {
        work.queued = true;
        (t_last != nullptr ? t_last->next : t_first) = &work;
        t_last = &work;
    }
    if (t_held == 0 && !t_running) run_queued();
}

namespace detail {

void count_lock() noexcept { ++t_held; }

void count_unlock() noexcept {
    if (t_held == 0) return;
    --t_held;
    if (t_held == 0 && t_first != nullptr && !t_running) run_queued();
}

}  // namespace detail

}  // namespace corvexa::util
