#pragma once
// Decimal prices as carried on the wire: an integer and a power-of-ten scale.
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "corvexa/util/inlining.hpp"

namespace corvexa::kvbe {

// Largest valid price type. Producers check the scale against it before converting
// and report a larger one as a bad value of their own kind.
inline constexpr std::uint8_t MAX_PRICE_TYPE = 19;

// 10^i for i = 0..=19; every entry is exactly representable as a double.
inline constexpr std::array<double, 20> POW10_F64 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
};

// The price is value × 10^(price_type − 10); price_type 0 means "no price".
struct Price {
    std::int32_t value = 0;
    std::uint8_t price_type = 0;

    // Decimal price as a double: the correctly rounded quotient (types 1..=9, a true
    // division, never a multiplication by a reciprocal) or product (types 10..=19).
    // Type 0 gives 0.0 whatever the value. Runs per price cell: no allocation, no calls.
    // Callers check price_type <= MAX_PRICE_TYPE first; a larger type gives NaN rather
    // than reading past the scale table.
    CORVEXA_ALWAYS_INLINE constexpr double to_f64() const noexcept {
        if (static_cast<unsigned>(price_type) - 1u >= MAX_PRICE_TYPE) [[unlikely]]
            return price_type == 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
        const auto v = static_cast<double>(value);
        return price_type < 10 ? v / POW10_F64[10 - price_type] : v * POW10_F64[price_type - 10];
    }

    friend constexpr bool operator==(const Price&, const Price&) = default;
};

// A price type outside [0, MAX_PRICE_TYPE], as a producer found it on the wire.
struct PriceError {
    std::int32_t price_type = 0;

    // "price_type {} outside valid range [0, 19]"
    std::string display() const;
};

}  // namespace corvexa::kvbe
