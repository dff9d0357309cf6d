#pragma once
// The range rule every bounded setting shares.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "corvexa/error.hpp"

namespace corvexa::config::detail {

// `v` outside [min, max] (both ends allowed) as the error naming `key`. Reported values are
// signed 64-bit; larger unsigned values show as the largest one.
inline std::optional<Error> out_of_range(std::string_view key, std::uint64_t v, std::uint64_t min, std::uint64_t max) {
    if (v >= min && v <= max) return std::nullopt;
    const auto reported = [](std::uint64_t x) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::int64_t>::max()));
    };
    return Error::config_out_of_range(key, reported(v), reported(min), reported(max));
}

}  // namespace corvexa::config::detail
