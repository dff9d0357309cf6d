#include <gtest/gtest.h>

#include "corvexa/config/dotenv.hpp"
#include "corvexa/util/lines.hpp"

using namespace corvexa;
using Lines = std::vector<std::string_view>;

TEST(SplitLines, LineFeedEndsALineAndCarriageReturnBeforeItIsDropped) {
    EXPECT_EQ(text::split_lines(""), Lines{});
    EXPECT_EQ(text::split_lines("a"), (Lines{"a"}));
    EXPECT_EQ(text::split_lines("a\n"), (Lines{"a"}));  // no empty line after a final line feed
    EXPECT_EQ(text::split_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
    EXPECT_EQ(text::split_lines("\n\nx"), (Lines{"", "", "x"}));
    EXPECT_EQ(text::split_lines("a\rb\r"), (Lines{"a\rb\r"}));  // a lone CR is not a line end
    EXPECT_EQ(text::split_lines("a\r\r\n"), (Lines{"a\r"}));    // only one CR is dropped
}

TEST(DotenvParse, LineForms) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const Case cases[] = {
        {"export VELQUOR_API_KEY=abc", {{"VELQUOR_API_KEY", "abc"}}},
        {"export    K = v ", {{"K", "v"}}},
        {"export=1", {{"export", "1"}}},       // "export" without a blank is a key
        {"K=\"quoted value\"", {{"K", "quoted value"}}},
        {"K='single'", {{"K", "single"}}},
        {"K=\" padded \"", {{"K", " padded "}}},  // not trimmed again inside the quotes
        {"K=\"", {{"K", "\""}}},                  // one quote stays
        {"K=\"\"", {{"K", ""}}},
        {"K=\"mixed'", {{"K", "\"mixed'"}}},
        {"K=a#b # not a comment", {{"K", "a#b # not a comment"}}},
        {"K=$HOME\\n", {{"K", "$HOME\\n"}}},  // no expansion, no escapes
        {"K=a=b", {{"K", "a=b"}}},
        {"K=", {{"K", ""}}},
        {"# K=v\n  #x=y", {}},
        {"no equals sign", {}},
        {"=value", {}},
        {"  =value", {}},
        {"\t K \t=\tv\t\r\n", {{"K", "v"}}},
        {"A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},  // first position, last value
        {"a=1\nA=2", {{"a", "1"}, {"A", "2"}}},       // keys are case-sensitive
        {"\u00a0K=v\u3000", {{"K", "v"}}},            // Unicode white space trimmed
    };
    for (const Case& c : cases) {
        const auto pairs = config::dotenv::parse(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [k, v] : pairs) got.emplace_back(k, std::string(v));
        EXPECT_EQ(got, c.pairs) << c.text;
    }
}

TEST(DotenvParse, ValuesAreSlicesOfTheInput) {
    const std::string text = "K=\"value\"\n";
    const auto pairs = config::dotenv::parse(text);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second.data(), text.data() + 3);
}

TEST(DotenvParse, MalformedInputNeverFails) {
    const char raw[] = "=\n\x00\xff\xfe=\"\n'\n\r\r\n export \n=\"=\n#\n\"\"=\"\"";
    const std::string junk(raw, sizeof raw - 1);
    const auto pairs = config::dotenv::parse(junk);
    for (const auto& [k, v] : pairs) EXPECT_FALSE(k.empty());
}

TEST(DotenvLookup, BlankValuesCountAsAbsent) {
    const std::string text = "EMPTY=\nQUOTED=\"\"\nSPACES=\"   \"\nKEPT=\" x \"\nPLAIN=v";
    const auto pairs = config::dotenv::parse(text);
    EXPECT_EQ(config::dotenv::lookup(pairs, "EMPTY"), std::nullopt);
    EXPECT_EQ(config::dotenv::lookup(pairs, "QUOTED"), std::nullopt);
    EXPECT_EQ(config::dotenv::lookup(pairs, "SPACES"), std::nullopt);
    EXPECT_EQ(config::dotenv::lookup(pairs, "KEPT"), std::optional<std::string_view>(" x "));
    EXPECT_EQ(config::dotenv::lookup(pairs, "PLAIN"), std::optional<std::string_view>("v"));
    EXPECT_EQ(config::dotenv::lookup(pairs, "plain"), std::nullopt);
    EXPECT_EQ(config::dotenv::lookup(pairs, "MISSING"), std::nullopt);
}
