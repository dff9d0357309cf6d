#pragma once
// Retries of historical requests.
#include <cstdint>

#include "corvexa/util/duration.hpp"

namespace corvexa::config {

struct RetryPolicy {
    Duration initial_delay = Duration::from_millis(250);  // doubles per attempt
    Duration max_delay = Duration::from_secs(30);
    Duration max_elapsed = Duration::from_secs(300);  // envelope of one request's retries; zero: none
    std::uint32_t max_attempts = 20;                  // including the first; 1: no retry
    bool jitter = true;                               // full jitter on each wait

    // The wait after `attempt` failed attempts: capped doubling of initial_delay, with full
    // jitter when set; zero for attempt 0. Never fails, never allocates.
    Duration delay_for_attempt(std::uint32_t attempt) const;
};

}  // namespace corvexa::config
