#pragma once
// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvexa::orva::proto::detail {

inline bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

inline bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t* const end = p + n;
    while (p < end) {
        // Headers and text cells are almost always ASCII: take eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xC2) {
            return false;
        } else if (c < 0xE0) {
            if (end - p < 2 || !is_continuation(p[1])) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3) return false;
            const std::uint8_t c1 = p[1];
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
            if (!is_continuation(c1) || !is_continuation(p[2])) return false;
            p += 3;
        } else if (c < 0xF5) {
            if (end - p < 4) return false;
            const std::uint8_t c1 = p[1];
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
            if (!is_continuation(c1) || !is_continuation(p[2]) || !is_continuation(p[3])) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace corvexa::orva::proto::detail
