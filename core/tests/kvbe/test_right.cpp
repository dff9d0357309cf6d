#include <gtest/gtest.h>

#include <string>

#include "corvexa/kvbe/right.hpp"

using namespace corvexa::kvbe;

namespace {

std::string invalid_message(const std::string& text) {
    return "invalid option right: '" + text +
           "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)";
}

std::string both_message(const std::string& text) {
    return "option right '" + text + "' resolves to 'both' but this endpoint requires a single side (call or put)";
}

TEST(ParseRight, AcceptsEveryCaseFormOfTheSpellingsAndStar) {
    const struct {
        const char* text;
        OptionRight right;
    } accepted[] = {
        {"c", OptionRight::Call},    {"C", OptionRight::Call},   {"call", OptionRight::Call},
        {"CALL", OptionRight::Call}, {"cAlL", OptionRight::Call}, {"p", OptionRight::Put},
        {"P", OptionRight::Put},     {"put", OptionRight::Put},  {"PuT", OptionRight::Put},
        {"both", OptionRight::Both}, {"BOTH", OptionRight::Both}, {"*", OptionRight::Both},
    };
    for (const auto& a : accepted) EXPECT_EQ(parse_right(a.text), a.right) << a.text;
}

TEST(ParseRight, RefusesOtherTextsQuotingThemUnchanged) {
    const std::string refused[] = {"", " call", "call ", "Calls", "**", "b", "ca", "pu", "Ｃ", std::string("c\0", 2)};
    for (const auto& text : refused) {
        const auto r = parse_right(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), invalid_message(text));
    }
    EXPECT_EQ(parse_right("").error(),
              "invalid option right: '' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)");
}

TEST(ParseRightStrict, RefusesBothAndPassesOtherFailuresThrough) {
    EXPECT_EQ(parse_right_strict("C"), OptionRight::Call);
    EXPECT_EQ(parse_right_strict("Put"), OptionRight::Put);
    EXPECT_EQ(parse_right_strict("*").error(),
              "option right '*' resolves to 'both' but this endpoint requires a single side (call or put)");
    EXPECT_EQ(parse_right_strict("BoTh").error(), both_message("BoTh"));
    EXPECT_EQ(parse_right_strict("x").error(), invalid_message("x"));
}

}  // namespace
