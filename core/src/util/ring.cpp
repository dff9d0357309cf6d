#include "corvexa/util/ring.hpp"

#include <bit>

#include <fmt/format.h>

namespace corvexa::util::ring {

std::expected<std::size_t, std::string> check_ring_size(std::size_t n) {
    if (n < kMinRingSize) return std::unexpected(fmt::format("ring_size {} is below the minimum of {}", n, kMinRingSize));
    if (n > kMaxRingSize) return std::unexpected(fmt::format("ring_size {} is above the maximum of {}", n, kMaxRingSize));
    if (!std::has_single_bit(n)) {
        return std::unexpected(
            fmt::format("ring_size {} must be a power of two; nearest valid value is {}", n, std::bit_ceil(n)));
    }
    return n;
}

}  // namespace corvexa::util::ring
