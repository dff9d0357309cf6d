// Time-of-day and symbol-list arguments of the endpoints.
#include <gtest/gtest.h>

#include "corvexa/orva/endpoints/symbol_list.hpp"
#include "corvexa/orva/endpoints/time_of_day.hpp"

namespace corvexa::orva::endpoints {
namespace {

TEST(TimeOfDay, CanonicalFormOrUnchanged) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"34200000", "09:30:00.000"},
        {"0", "00:00:00.000"},
        {"86399999", "23:59:59.999"},
        {"86400000", "86400000"},
        {"99999999999999999999999", "99999999999999999999999"},
        {"9:30", "09:30:00.000"},
        {"9:5", "09:05:00.000"},
        {"0009:0030", "09:30:00.000"},
        {"09:30:15", "09:30:15.000"},
        {"09:30:15.5", "09:30:15.500"},
        {"09:30:15.05", "09:30:15.050"},
        {"09:30:15.123", "09:30:15.123"},
        {"23:59:59.999", "23:59:59.999"},
        {"09:30:15.", "09:30:15."},
        {"09:30:15.1234", "09:30:15.1234"},
        {"09:30:15.1.2", "09:30:15.1.2"},
        {"09:30:15:00", "09:30:15:00"},
        {"9:30:", "9:30:"},
        {"24:00", "24:00"},
        {"23:60", "23:60"},
        {"23:59:60", "23:59:60"},
        {"+9:30", "09:30:00.000"},
        {"-9:30", "-9:30"},
        {"9:", "9:"},
        {":30", ":30"},
        {"930AM", "930AM"},
        {" 9:30", " 9:30"},
        {"9:30 ", "9:30 "},
        {"+34200000", "+34200000"},
        {"09:30:15.+5", "09:30:15.050"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(normalize_time_of_day(in), want) << "input '" << in << "'";
}

using List = std::vector<std::string>;

TEST(SymbolList, SplitTrimDropKeepOrder) {
    const std::pair<std::string_view, List> cases[] = {
        {"AAPL", {"AAPL"}},
        {"AAPL,MSFT", {"AAPL", "MSFT"}},
        {"MSFT,AAPL", {"MSFT", "AAPL"}},
        {" AAPL , MSFT ", {"AAPL", "MSFT"}},
        {",AAPL,,MSFT,", {"AAPL", "MSFT"}},
        {"AAPL,  ,MSFT", {"AAPL", "MSFT"}},
        {"AAPL,AAPL", {"AAPL", "AAPL"}},
        {"aapl", {"aapl"}},
        {"BRK B", {"BRK B"}},
        {"AAPL;MSFT", {"AAPL;MSFT"}},
        {"\u00a0AAPL\u3000", {"AAPL"}},
    };
    for (const auto& [in, want] : cases) {
        auto r = split_symbol_list(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, want) << in;
    }
}

TEST(SymbolList, NoSymbolIsAConfigErrorQuotingTheArgument) {
    for (std::string_view bad : {"", ",", ",,,", " \t\n"}) EXPECT_FALSE(split_symbol_list(bad)) << bad;
    auto r = split_symbol_list(" , ");
    ASSERT_FALSE(r);
    const auto* c = r.error().get_if<Error::Config>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->message, "symbol: 'symbol' (\" , \") names no symbol");
    EXPECT_EQ(split_symbol_list("\t,").error().get_if<Error::Config>()->message,
              "symbol: 'symbol' (\"\\t,\") names no symbol");
}

TEST(SingleSymbol, OneDistinctSymbolOrTheSortedList) {
    EXPECT_EQ(*split_single_symbol("AAPL"), List{"AAPL"});
    EXPECT_EQ(*split_single_symbol("AAPL, AAPL ,AAPL"), List{"AAPL"});
    const std::string tail = "; this list cannot say which symbol each value belongs to, so request one symbol at a time";
    const std::pair<std::string_view, std::string> bad[] = {
        {"MSFT,AAPL", "'symbol' names 2 symbols (AAPL,MSFT)" + tail},
        {"MSFT,AAPL,MSFT,IBM", "'symbol' names 3 symbols (AAPL,IBM,MSFT)" + tail},
        {"aapl,AAPL", "'symbol' names 2 symbols (AAPL,aapl)" + tail},
    };
    for (const auto& [in, message] : bad) {
        auto r = split_single_symbol(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().get_if<Error::Config>()->message, "symbol: " + message);
    }
    EXPECT_EQ(split_single_symbol(",").error().get_if<Error::Config>()->message,
              "symbol: 'symbol' (\",\") names no symbol");
}

}  // namespace
}  // namespace corvexa::orva::endpoints
