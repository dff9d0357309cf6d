#pragma once
// Big-endian integers inside payloads.
#include <cstdint>
#include <span>

namespace corvexa::util {

template <class Vec>
void put_u16_be(Vec& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

template <class Vec>
void put_i32_be(Vec& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(u >> shift));
}

// The caller guarantees 4 bytes.
inline std::int32_t get_i32_be(std::span<const std::uint8_t> b) noexcept {
    return static_cast<std::int32_t>(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                     std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]});
}

inline std::uint16_t get_u16_be(std::span<const std::uint8_t> b) noexcept {
    return static_cast<std::uint16_t>(std::uint16_t{b[0]} << 8 | b[1]);
}

}  // namespace corvexa::util
