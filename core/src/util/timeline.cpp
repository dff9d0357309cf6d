#include "corvexa/util/timeline.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

#include "corvexa/util/library_mutex.hpp"

namespace corvexa::util::timeline {

std::atomic<bool> g_recording{false};

namespace {
util::Mutex g_mu;
std::vector<Event> g_events;
}  // namespace

void note_slow(Mark mark, std::uint64_t value) noexcept {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::int64_t sys_us = std::int64_t{ru.ru_stime.tv_sec} * 1'000'000 + ru.ru_stime.tv_usec;
    const Event e{ns, static_cast<std::int32_t>(::gettid()), mark, value, ru.ru_minflt, sys_us};
    std::lock_guard lk(g_mu);
    if (!g_recording.load(std::memory_order_relaxed)) return;
    try {
        g_events.push_back(e);
    } catch (const std::bad_alloc&) {
        // A timeline short of memory loses the mark, never the pull.
    }
}

void start() {
    std::lock_guard lk(g_mu);
    g_events.clear();
    g_events.reserve(1 << 16);
    g_recording.store(true, std::memory_order_relaxed);
}

std::vector<Event> stop() {
    std::lock_guard lk(g_mu);
    g_recording.store(false, std::memory_order_relaxed);
    return std::exchange(g_events, {});
}

std::vector<Event> recorded() {
    std::lock_guard lk(g_mu);
    return g_events;
}

}  // namespace corvexa::util::timeline
