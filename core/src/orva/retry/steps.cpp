#include "corvexa/orva/retry/steps.hpp"

#include <algorithm>

namespace corvexa::orva::retry {

std::uint32_t attempt_cap(const config::RetryPolicy& policy) noexcept { return std::max<std::uint32_t>(policy.max_attempts, 1); }

bool envelope_exceeded(const config::RetryPolicy& policy, Duration elapsed) noexcept {
    return !policy.max_elapsed.is_zero() && elapsed > policy.max_elapsed;
}

NextStep unary_next_step(std::uint32_t attempt, std::uint32_t cap, bool refresh_retry, bool exceeded) noexcept {
    if (refresh_retry) return NextStep::RetryNow;
    if (attempt >= cap || exceeded) return NextStep::GiveUp;
    return NextStep::WaitThenRetry;
}

NextStep streaming_retry_step(std::uint32_t attempt, std::uint32_t cap, bool exceeded, bool delivered) noexcept {
    if (attempt >= cap || exceeded || delivered) return NextStep::GiveUp;
    return NextStep::WaitThenRetry;
}

NextStep streaming_refreshed_step(bool delivered) noexcept { return delivered ? NextStep::GiveUp : NextStep::RetryNow; }

}  // namespace corvexa::orva::retry
