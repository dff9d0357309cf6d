#include "corvexa/kvbe/right.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvexa::kvbe {
namespace {

// Only A..Z fold; other bytes (including non-ASCII) must match exactly.
bool equals_ascii_ci(std::string_view text, std::string_view lower) noexcept {
    return std::ranges::equal(text, lower, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

}  // namespace

std::expected<OptionRight, std::string> parse_right(std::string_view text) {
    if (text == "*") return OptionRight::Both;
    struct Spelling {
        std::string_view lower;
        OptionRight right;
    };
    static constexpr Spelling kSpellings[] = {
        {"c", OptionRight::Call}, {"call", OptionRight::Call}, {"p", OptionRight::Put},
        {"put", OptionRight::Put}, {"both", OptionRight::Both},
    };
    for (const auto& s : kSpellings)
        if (equals_ascii_ci(text, s.lower)) return s.right;
    return std::unexpected(fmt::format(
        "invalid option right: '{}' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)", text));
}

std::expected<OptionRight, std::string> parse_right_strict(std::string_view text) {
    auto right = parse_right(text);
    if (right && *right == OptionRight::Both)
        return std::unexpected(fmt::format(
            "option right '{}' resolves to 'both' but this endpoint requires a single side (call or put)", text));
    return right;
}

}  // namespace corvexa::kvbe
