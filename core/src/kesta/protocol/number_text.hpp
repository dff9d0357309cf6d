#pragma once
// Number parsing for user texts, with the parse failure described in words.
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace corvexa::kesta::protocol {

// An optional leading '+' or '-', then decimal digits only.
inline std::expected<std::int32_t, std::string> parse_i32_text(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        value = value * 10 + (c - '0');
        if (value > 2147483648LL)
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::int32_t>(value);
}

// A decimal or exponent form with an optional sign, or inf / infinity / nan.
inline std::expected<double, std::string> parse_f64_text(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    std::string_view body = s;
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && (body.front() == '+' || body.front() == '-'))
            return std::unexpected(std::string("invalid float literal"));
    }
    // from_chars also takes "nan(chars)"; that form is not a number here.
    if (body.empty() || body.find('(') != std::string_view::npos)
        return std::unexpected(std::string("invalid float literal"));
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::unexpected(std::string("invalid float literal"));
    // Out of range leaves `value` untouched: a magnitude too large is an infinity, one
    // too small a zero, with the text's sign.
    if (ec == std::errc::result_out_of_range) {
        const bool negative = body.front() == '-';
        const std::size_t e = body.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (negative) value = -value;
    }
    return value;
}

}  // namespace corvexa::kesta::protocol
