#include "corvexa/orva/wire_semantics.hpp"

#include "corvexa/kvbe/right.hpp"

namespace corvexa::orva::wire_semantics {

namespace {
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

bool is_iso_date(std::string_view text) noexcept {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_slot = i == 4 || i == 7;
        if (dash_slot ? text[i] != '-' : !is_digit(text[i])) return false;
    }
    return true;
}

std::string normalize_date(std::string_view text) {
    if (!is_iso_date(text)) return std::string(text);
    std::string out;
    out.reserve(8);
    out.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
    return out;
}

std::string normalize_expiration(std::string_view text) { return normalize_date(text); }

Result<std::string> wire_right_opt(std::string_view text) {
    auto right = kvbe::parse_right(text);
    if (!right) return fail(Error::config_invalid("right", right.error()));
    return std::string(kvbe::canonical_text(*right));
}

std::string wire_strike_opt(std::string_view text) {
    if (text.empty() || text == "*") return "*";
    return std::string(text);
}

}  // namespace corvexa::orva::wire_semantics
