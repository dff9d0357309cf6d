#include "corvexa/util/random_id.hpp"

#include <array>
#include <cstdint>

#include "corvexa/util/rng.hpp"

namespace corvexa::util::random_id {

std::string random_id_hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::uint8_t, 16> bytes;
    rng::fill(bytes);
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

std::expected<std::string_view, std::string_view> validate_uuid_format(std::string_view s) noexcept {
    if (s.size() != 36) return std::unexpected(std::string_view("uuid length must be 36"));
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::unexpected(std::string_view("uuid hyphen offset"));
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::unexpected(std::string_view("uuid non-hex char"));
        }
    }
    return s;
}

}  // namespace corvexa::util::random_id
