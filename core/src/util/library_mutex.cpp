#include "corvexa/util/library_mutex.hpp"

#include <atomic>

#include "corvexa/observability/log.hpp"

namespace corvexa::util {

namespace {

thread_local std::uint32_t t_held = 0;
std::atomic<std::uint64_t> g_breaches{0};

}  // namespace

std::uint32_t library_locks_held() noexcept { return t_held; }

std::uint64_t lock_rule_breaches() noexcept { return g_breaches.load(std::memory_order_relaxed); }

void note_lock_rule_breach() noexcept { g_breaches.fetch_add(1, std::memory_order_relaxed); }

namespace detail {

void count_lock() noexcept { ++t_held; }

void count_unlock() noexcept {
    if (t_held == 0) return;
    --t_held;
    if (t_held == 0) log::flush_kept();
}

}  // namespace detail

}  // namespace corvexa::util
