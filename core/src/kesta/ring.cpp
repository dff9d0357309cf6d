#include "corvexa/kesta/ring.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {

std::uint64_t ring_occupancy(const RingCursors& cursors) noexcept {
    const std::int64_t published = cursors.published.load(std::memory_order_acquire);
    const std::int64_t consumed = cursors.consumed.load(std::memory_order_acquire);
    return published > consumed ? static_cast<std::uint64_t>(published - consumed) : 0;
}

void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void AdaptiveWaitStrategy::spin_yield() noexcept {
    for (int i = 0; i < 100; ++i) cpu_pause();
    for (int i = 0; i < 10; ++i) std::this_thread::yield();
}

IdleWaiter::Step IdleWaiter::idle(Clock::time_point now) {
    switch (mode_) {
        case config::WaitMode::BusySpin:
            cpu_pause();
            return Step::Spun;
        case config::WaitMode::Park:
            AdaptiveWaitStrategy::spin_yield();
            std::this_thread::sleep_for(park_interval_);
            return Step::Slept;
        case config::WaitMode::Backoff:
            if (!idle_start_) idle_start_ = now;
            if (now - *idle_start_ >= kBackoffSpinWindow) {
                std::this_thread::sleep_for(park_interval_);
                return Step::Slept;
            }
            AdaptiveWaitStrategy::spin_yield();
            cpu_pause();
            return Step::Spun;
        case config::WaitMode::Spin:
            break;
    }
    AdaptiveWaitStrategy::spin_yield();
    cpu_pause();
    return Step::Spun;
}

namespace detail {

void note_handler_panic(std::atomic<std::uint64_t>& panics) noexcept {
    const std::uint64_t count = panics.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 1 || count % 1024 == 0) {
        log::warn("corvexa::kesta::poller", "user poller handler panicked; event skipped, drain continuing",
                  {{"panic_count", count}});
    }
}

void WaitingLosses::note(std::uint64_t dropped) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (++lost_ != 1 && now - warned_at_ < std::chrono::seconds(1)) return;
    warned_at_ = now;
    log::warn("corvexa::kesta::ring",
              "ring full with the session's own events and the server's waiting; the oldest waiting event dropped",
              {{"lost", lost_}, {"dropped", dropped}});
}

void DrainerRecord::record_drainer_and_pin(std::optional<std::size_t> consumer_cpu) {
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(drainer_mu_);
        if (drainer_ != me) drainer_ = me;
    }
    if (!consumer_cpu) return;
    std::lock_guard lock(pinned_mu_);
    if (pinned_ != me) {
        pin_consumer_thread(consumer_cpu);
        pinned_ = me;
    }
}

std::optional<std::thread::id> DrainerRecord::drainer() const {
    std::lock_guard lock(drainer_mu_);
    return drainer_;
}

}  // namespace detail
}  // namespace corvexa::kesta
