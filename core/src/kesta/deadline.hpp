#pragma once
#include <chrono>

#include "corvexa/util/duration.hpp"

namespace corvexa::kesta {

// now + d on the monotonic clock, saturating at the clock's end for huge durations.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                             Duration d) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto room = Clock::time_point::max() - now;
    const auto span = d.to_chrono();
    return span >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace corvexa::kesta
