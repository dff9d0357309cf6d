#include "corvexa/util/backoff.hpp"

#include <algorithm>

#include "corvexa/util/rng.hpp"

namespace corvexa::backoff {

namespace {

// The doubling stops at attempt 32: every later attempt waits as long as attempt 32.
constexpr std::uint32_t kMaxShift = 31;

bool ascii_iequals(std::string_view text, std::string_view lower) noexcept {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

std::optional<JitterMode> parse_jitter_mode(std::string_view text) noexcept {
    if (ascii_iequals(text, "full")) return JitterMode::Full;
    if (ascii_iequals(text, "none")) return JitterMode::None;
    return std::nullopt;
}

std::string_view text_form(JitterMode m) noexcept { return m == JitterMode::Full ? "full" : "none"; }

Duration delay_for_attempt(Duration initial, Duration max, bool jitter, std::uint32_t attempt) noexcept {
    if (attempt == 0) return Duration::zero();
    const std::uint32_t shift = std::min(attempt - 1, kMaxShift);
    // initial < 2^94 ns, so the shifted value stays below 2^125: no overflow.
    const u128 grown = initial.as_nanos() << shift;
    const u128 capped = std::min(grown, max.as_nanos());
    const Duration d = Duration::from_nanos(capped > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(capped));
    return jitter ? uniform_duration(Duration::zero(), d) : d;
}

Duration uniform_duration(Duration low, Duration high) noexcept {
    if (!(low < high)) return low;
    const std::uint64_t lo = low.as_nanos_u64(), hi = high.as_nanos_u64();
    if (lo >= hi) return low;
    return Duration::from_nanos(lo + util::rng::uniform_inclusive(hi - lo));
}

}  // namespace corvexa::backoff
