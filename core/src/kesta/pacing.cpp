#include "corvexa/kesta/pacing.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "corvexa/util/backoff.hpp"

namespace corvexa::kesta {

bool sleep_unless_stopped(Duration d, const util::Stop& stop) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + d.to_chrono();
    while (true) {
        if (stop.requested()) return false;
        const auto now = Clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, util::kStopSlice));
    }
}

bool BurstPacer::burst_done() noexcept {
    if (++in_burst_ < burst_) return false;
    in_burst_ = 0;
    return true;
}

bool BurstPacer::pause(const util::Stop& stop) const {
    if (pace_ == Duration::zero()) return !stop.requested();
    return sleep_unless_stopped(next_pause(), stop);
}

Duration BurstPacer::next_pause() const noexcept { return pace_ == Duration::zero() ? Duration::zero() : jittered_pause(pace_); }

Duration jittered_pause(Duration pace) noexcept {
    const double secs = static_cast<double>(pace.as_nanos_u64()) / 1e9;
    const auto low = Duration::from_nanos(static_cast<std::uint64_t>(secs * 0.8 * 1e9));
    const auto high = Duration::from_nanos(static_cast<std::uint64_t>(secs * 1.2 * 1e9));
    return backoff::uniform_duration(low, high);
}

}  // namespace corvexa::kesta
