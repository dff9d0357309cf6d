#pragma once
// What a retry loop does after an attempt it may retry. Pure, so both loops read as a
// straight sequence: attempt, classify, ask here, then wait, go on at once, or stop.
#include <cstdint>

#include "corvexa/config/retry.hpp"

namespace corvexa::orva::retry {

enum class NextStep : std::uint8_t {
    WaitThenRetry,  // sleep_for_retry, check the envelope again, then the next attempt
    RetryNow,       // the next attempt at once (after a session refresh)
    GiveUp,         // return the attempt's error
};

// max_attempts, with 0 counted as 1.
std::uint32_t attempt_cap(const config::RetryPolicy& policy) noexcept;

// Strictly more than max_elapsed has passed; never with no envelope (max_elapsed zero).
bool envelope_exceeded(const config::RetryPolicy& policy, Duration elapsed) noexcept;

// Buffered loop after a Retry outcome. `refresh_retry`: this outcome followed the
// request's one session refresh, which skips both the cap and the envelope test.
NextStep unary_next_step(std::uint32_t attempt, std::uint32_t cap, bool refresh_retry, bool envelope_exceeded) noexcept;

// Streaming loop after a Retry outcome: only below the cap, within the envelope and
// before any row reached the handler.
NextStep streaming_retry_step(std::uint32_t attempt, std::uint32_t cap, bool envelope_exceeded, bool delivered) noexcept;

// Streaming loop after a Refreshed outcome: restart from chunk zero unless rows were
// delivered.
NextStep streaming_refreshed_step(bool delivered) noexcept;

}  // namespace corvexa::orva::retry
