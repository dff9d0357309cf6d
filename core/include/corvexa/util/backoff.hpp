#pragma once
// The wait between attempts shared by the historical retry loop, the flat-file
// downloader and the streaming reconnect: capped doubling with optional full jitter.
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvexa/util/duration.hpp"

namespace corvexa::backoff {

// Whether a reconnect wait is drawn uniformly from zero to the computed wait (Full) or
// used as computed (None).
enum class JitterMode : std::uint8_t { Full, None };

// "full" or "none", ASCII letters compared case-insensitively; no trimming, so " full"
// is not recognised, nor is the empty text.
std::optional<JitterMode> parse_jitter_mode(std::string_view text) noexcept;
std::string_view text_form(JitterMode m) noexcept;  // "full", "none"

// The wait before the next attempt after `attempt` failed attempts: zero for 0, else
// min(max, initial * 2^min(attempt - 1, 31)) computed in 128-bit nanoseconds and
// saturated at 2^64 - 1 ns; with jitter a uniform draw from zero to that. The minimum
// is taken even when `max` is below `initial`. Never allocates.
Duration delay_for_attempt(Duration initial, Duration max, bool jitter, std::uint32_t attempt) noexcept;

// Uniform from `low` to `high`, both included, at nanosecond resolution, from the
// calling thread's generator; `low` when `low` is not below `high` (also after both
// are saturated to 2^64 - 1 ns).
Duration uniform_duration(Duration low, Duration high) noexcept;

}  // namespace corvexa::backoff
