#pragma once
// Text helpers shared by every module: the quoted debug form of a text, Unicode white
// space trimming and lower-casing, number parsing and display.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvexa::text {

// The quoted form of a text: between double quotes, with quotes, backslashes, \t \r \n
// \0 escaped by a backslash and other control, format, separator and combining
// characters as \u{hex}. Invalid UTF-8 bytes show as \u{fffd}.
std::string debug_quote(std::string_view s);

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view s) noexcept;
bool is_unicode_whitespace(char32_t c) noexcept;

// Full Unicode lower-casing (a character may lower to several).
std::string to_lower(std::string_view s);
// Only A-Z / a-z change.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

bool is_valid_utf8(std::string_view s) noexcept;
// `s` as valid UTF-8: the longest valid prefix of each broken sequence (an incomplete one
// as a whole) becomes one U+FFFD; valid text is returned as it is.
std::string lossy_utf8(std::string_view s);

// An unsigned decimal: an optional leading "+", then one or more ASCII digits, nothing
// else, at most `max`. Anything else (a lone sign, "-", other characters, overflow) is none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX) noexcept;

// A URL without its user information, query and fragment, for logs: what a URL may carry
// of a secret goes. A text that is no URL at all is cut the same way.
std::string redacted_url(std::string_view url);

// A double as shortest round-trip decimal without an exponent ("0.000000001", "1",
// "-0", "NaN", "inf").
std::string format_f64(double v);

// Decodes one UTF-8 scalar at `i`, advancing it; invalid input yields U+FFFD and
// advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
void append_utf8(std::string& out, char32_t c);

// `s` as a JSON string, quotes included, appended to `out` (a std::string, or the wiping
// buffer of a login body, so a secret is never copied elsewhere): the quote, the backslash
// and the control characters escaped (\b \f \n \r \t, else \u00XX in lower-case hex);
// every other byte, 0x7F and non-ASCII among them, unchanged, whether UTF-8 or not.
template <class Out>
void append_json_string(Out& out, std::string_view s) {
    constexpr std::string_view kHex = "0123456789abcdef";
    const auto put = [&out](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    out.push_back('"');
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                if (c < 0x20) {
                    put("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace corvexa::text
