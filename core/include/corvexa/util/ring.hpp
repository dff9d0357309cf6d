#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace corvexa::util::ring {

inline constexpr std::size_t kMinRingSize = 64;
inline constexpr std::size_t kMaxRingSize = std::size_t{1} << 24;

// `n` when it is a power of two within [64, 16777216]; otherwise the first failing rule
// of: below the minimum, above the maximum, not a power of two (naming the next power
// of two above n).
std::expected<std::size_t, std::string> check_ring_size(std::size_t n);

}  // namespace corvexa::util::ring
