#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/util/duration.hpp"
#include "corvexa/util/text.hpp"

using namespace corvexa;

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(text::debug_quote(""), "\"\"");
    EXPECT_EQ(text::debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(text::debug_quote("\t\r\n"), "\"\\t\\r\\n\"");
    EXPECT_EQ(text::debug_quote(std::string_view("\0x", 2)), "\"\\0x\"");
    EXPECT_EQ(text::debug_quote("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
    EXPECT_EQ(text::debug_quote("it's"), "\"it's\"");
    // Printable non-ASCII passes through; combining marks and invalid bytes are escaped.
    EXPECT_EQ(text::debug_quote("caf\u00e9"), "\"caf\u00e9\"");
    EXPECT_EQ(text::debug_quote("e\u0301"), "\"e\\u{301}\"");
    EXPECT_EQ(text::debug_quote("\xff"), "\"\\u{fffd}\"");
    EXPECT_EQ(text::debug_quote("a\u00a0b"), "\"a\\u{a0}b\"");
}

TEST(JsonString, EscapesQuoteBackslashAndControlsOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {std::string_view("a\"\\\b\t\n\f\r\x01\x1f\xc3\xa9", 12), R"("a\"\\\b\t\n\f\r\u0001\u001f)" "\xc3\xa9\""},
        {std::string_view("\0/", 2), R"("\u0000/")"},
        // DEL, non-ASCII and bytes that are not UTF-8 pass unchanged.
        {"\x7f\U0001F600", "\"\x7f\U0001F600\""},
        {"\xff\xc3", "\"\xff\xc3\""},
    };
    for (const auto& [in, want] : cases) {
        std::string s = "x";
        text::append_json_string(s, in);
        EXPECT_EQ(s, "x" + std::string(want));
        std::vector<char> v;  // the login body's buffer kind
        text::append_json_string(v, in);
        EXPECT_EQ(std::string_view(v.data(), v.size()), want);
    }
}

TEST(LossyUtf8, EachBrokenSequenceBecomesOneReplacement) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\xC3\xA9", "a\xC3\xA9"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut-off sequence is one replacement
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // never valid lead bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(text::lossy_utf8(in), want) << text::debug_quote(in);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim("  \t\n x y \r\n"), "x y");
    EXPECT_EQ(text::trim("\u00a0\u3000stage\u2029"), "stage");
    EXPECT_EQ(text::trim("\u200bx"), "\u200bx");  // zero-width space is not white space
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_EQ(text::trim(""), "");
}

TEST(Lower, FullUnicodeMapping) {
    EXPECT_EQ(text::to_lower("User@Example.COM"), "user@example.com");
    EXPECT_EQ(text::to_lower("\u00c9COLE"), "\u00e9cole");
    EXPECT_EQ(text::to_lower("\u0130"), "i\u0307");  // one character lowers to two
    EXPECT_EQ(text::ascii_lower("\u00c9A"), "\u00c9a");
    EXPECT_EQ(text::ascii_upper("prod"), "PROD");
}

TEST(ParseUnsigned, AcceptsPlusAndDigitsWithinBound) {
    struct Case { const char* in; std::optional<std::uint64_t> out; };
    for (const Case& c : {Case{"8443", 8443}, Case{"+8443", 8443}, Case{"0", 0}, Case{"65535", 65535},
                          Case{"65536", std::nullopt}, Case{"+", std::nullopt}, Case{"-1", std::nullopt},
                          Case{"", std::nullopt}, Case{"84a3", std::nullopt}, Case{" 1", std::nullopt},
                          Case{"++1", std::nullopt}}) {
        EXPECT_EQ(text::parse_unsigned(c.in, 65535), c.out) << c.in;
    }
    EXPECT_EQ(text::parse_unsigned("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(text::parse_unsigned("18446744073709551616"), std::nullopt);
}

TEST(FormatF64, NoExponent) {
    EXPECT_EQ(text::format_f64(1e-9), "0.000000001");
    EXPECT_EQ(text::format_f64(1.0), "1");
    EXPECT_EQ(text::format_f64(123.45), "123.45");
    EXPECT_EQ(text::format_f64(1e21), "1000000000000000000000");
    EXPECT_EQ(text::format_f64(-0.25), "-0.25");
}

TEST(FormatDuration, LargestWholeUnit) {
    EXPECT_EQ(format_duration(Duration::from_millis(250)), "250ms");
    EXPECT_EQ(format_duration(Duration::from_secs(30)), "30s");
    EXPECT_EQ(format_duration(Duration::from_millis(1500)), "1.5s");
    EXPECT_EQ(format_duration(Duration::zero()), "0ns");
    EXPECT_EQ(format_duration(Duration::from_micros(1500)), "1.5ms");
    EXPECT_EQ(format_duration(Duration::from_nanos(1500)), "1.5\u00b5s");
    EXPECT_EQ(format_duration(Duration{1, 1}), "1.000000001s");
}

TEST(DurationType, SaturatesInsteadOfWrapping) {
    EXPECT_EQ(Duration::max().saturating_add(Duration::from_secs(1)), Duration::max());
    EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration::zero());
    EXPECT_EQ(Duration::max().to_chrono().count(), INT64_MAX);
    EXPECT_EQ(Duration::from_millis(UINT64_MAX).as_millis_u64(), UINT64_MAX);
}
