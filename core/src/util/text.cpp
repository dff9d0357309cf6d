#include "corvexa/util/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "util/unicode_tables.hpp"

namespace corvexa::text {

namespace {

bool in_ranges(std::span<const tables::CodeRange> rs, char32_t c) noexcept {
    auto it = std::upper_bound(rs.begin(), rs.end(), c, [](char32_t v, const tables::CodeRange& r) { return v < r.first; });
    return it != rs.begin() && c <= std::prev(it)->last;
}

std::span<const tables::CodeRange> white_space() noexcept { return {tables::kWhiteSpace, tables::kWhiteSpace_len}; }
std::span<const tables::CodeRange> escaped() noexcept { return {tables::kEscaped, tables::kEscaped_len}; }

// Length of the UTF-8 sequence starting with lead byte b, or 0 when b cannot start one.
int sequence_length(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const int n = sequence_length(b0);
    if (n == 1) {
        ++i;
        return b0;
    }
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalars.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(n);
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (next_code_point(s, i) == 0xFFFD) {
            // A genuine U+FFFD is three bytes EF BF BD; anything else was invalid input.
            if (i - at != 3) return false;
        }
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // Take the longest valid prefix of the sequence; an incomplete one is replaced
        // as a whole by one U+FFFD.
        std::size_t len = 1;
        bool complete = need > 0;
        for (std::size_t k = 1; k <= need; ++k) {
            const std::size_t at = i + k;
            const std::uint8_t lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
            const auto next = at < s.size() ? static_cast<std::uint8_t>(s[at]) : std::uint8_t{0};
            if (at >= s.size() || next < lower || next > upper) {
                complete = false;
                break;
            }
            ++len;
        }
        if (complete) out.append(s.substr(i, len));
        else out.append("\xEF\xBF\xBD");
        i += len;
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(s, i);
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        // An invalid byte decodes as U+FFFD from fewer than three bytes and is shown escaped.
        if ((c == 0xFFFD && i - at != 3) || in_ranges(escaped(), c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    out.push_back('"');
    return out;
}

bool is_unicode_whitespace(char32_t c) noexcept { return in_ranges(white_space(), c); }

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!is_unicode_whitespace(next_code_point(s, i))) break;
        begin = i;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t i = start;
        const char32_t c = next_code_point(s, i);
        if (i != end || !is_unicode_whitespace(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const std::span<const tables::LowerEntry> table(tables::kLower, tables::kLower_len);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(s, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        auto it = std::lower_bound(table.begin(), table.end(), c,
                                   [](const tables::LowerEntry& e, char32_t v) { return e.cp < v; });
        if (it != table.end() && it->cp == c) {
            for (char32_t l : it->lower)
                if (l) append_utf8(out, l);
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string redacted_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t host_end = url.find_first_of("/?#", host_start);
    if (host_end == std::string_view::npos) host_end = url.size();
    const std::size_t at = url.substr(host_start, host_end - host_start).rfind('@');
    const std::size_t keep_from = at == std::string_view::npos ? host_start : host_start + at + 1;
    std::string_view rest = url.substr(host_end);
    rest = rest.substr(0, rest.find_first_of("?#"));
    return fmt::format("{}{}{}", url.substr(0, host_start), url.substr(keep_from, host_end - keep_from), rest);
}

std::string format_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", v);
    return std::string(buf.data(), end);
}

}  // namespace corvexa::text
