#pragma once
// The wait between two attempts of a historical request: the policy's backoff, raised
// to the server's retry hint (never above max_delay), cut to what is left of the retry
// envelope, counted and logged, then slept (cancellably).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvexa/config/retry.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/async.hpp"

namespace corvexa::orva::retry {

using Clock = std::chrono::steady_clock;

// What is left of the envelope at `now` for a loop that started at `start`: none when
// the policy has no envelope (max_elapsed zero), zero once it is spent.
std::optional<Duration> remaining_elapsed_budget(const config::RetryPolicy& policy, Clock::time_point start,
                                                 Clock::time_point now) noexcept;
std::optional<Duration> remaining_elapsed_budget(const config::RetryPolicy& policy, Clock::time_point start) noexcept;

struct RetryDelay {
    Duration delay;
    std::optional<Duration> raised_to_hint;  // the capped hint, when it raised the delay
};

// Pure: `base` (the policy's jittered delay for the attempt) raised to the error's retry
// hint capped at `max_delay` when that is strictly longer, then cut to `remaining` when
// that is strictly shorter. Only a gRPC status error carries a hint.
RetryDelay retry_delay(Duration base, Duration max_delay, const Error& error, std::optional<Duration> remaining) noexcept;

// Waits before the attempt after `attempt` (1-based number of the attempt that just
// failed with `error`). Emits DEBUG "raising retry delay to server-supplied RetryInfo
// hint" when the hint applies, counts corvexa.grpc.retries and emits WARN "transient
// gRPC error — retrying with backoff" (target corvexa::orva::macros), then sleeps; a
// zero delay completes at once. Fails only with the cancellation error, when the
// request is cancelled during the sleep.
util::Task<void> sleep_for_retry(const config::RetryPolicy& policy, std::string_view endpoint, std::uint32_t attempt,
                                 const Error& error, std::optional<Duration> remaining);

}  // namespace corvexa::orva::retry
