// Header lookup with aliases, and the table-level reads built on it: the missing-column
// warning, the response symbol and text columns.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/headers.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::orva::decode;
using namespace corvexa::orva::test;

namespace {

// A table's column as cell_text reads it, one entry per row (a short row's none), or
// nothing for a missing column (resolve_column's warning).
std::vector<std::optional<std::string>> extract_text_column(const orva::proto::DataTable& table, std::string_view name) {
    std::vector<std::optional<std::string>> out;
    const auto column = resolve_column(table, name, "Text");
    if (!column) return out;
    for (const auto& row : table.data_table)
        out.push_back(*column < row.values.size() ? cell_text(row.values[*column], name) : std::nullopt);
    return out;
}

}  // namespace

TEST(HeaderLookup, ExactNameThenAliasesInTableOrder) {
    struct Case {
        std::vector<std::string> headers;
        std::string name;
        std::optional<std::size_t> expected;
    } cases[] = {
        {{"timestamp", "ms_of_day"}, "ms_of_day", 1},
        {{"trade_timestamp", "timestamp"}, "ms_of_day", 1},
        {{"created", "timestamp"}, "date", 1},  // timestamp comes before created for date
        {{"x", "created"}, "date", 1},
        {{"ms_of_day"}, "timestamp", std::nullopt},  // aliases work one way only
        {{"symbol"}, "root", 0},
        {{"strike", "strike"}, "strike", 0},
        {{"Strike"}, "strike", std::nullopt},
        {{"implied_vol", "implied_volatility"}, "implied_volatility", 1},
        {{"timestamp2"}, "last_trade", 0},
        {{}, "date", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_header(c.headers, c.name), c.expected) << c.name;
}

TEST(HeaderLookup, AbsentHeaderIsATraceEventNamingIt) {
    log::Capture capture;
    const std::vector<std::string> headers{"ms_of_day"};
    EXPECT_FALSE(find_header(headers, "timestamp"));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Trace);
    EXPECT_EQ(events[0].target, "corvexa::orva::decode::headers");
    EXPECT_EQ(events[0].message, "column header not present in DataTable (optional or subset response)");
    EXPECT_EQ(events[0].field_text("header"), "timestamp");
}

TEST(ResolveColumn, WarnsOnlyForATableWithRows) {
    log::Capture capture;
    EXPECT_FALSE(resolve_column(table({"a", "b"}, {}), "root", "Text"));
    EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::orva::decode::extract"), 0u);
    EXPECT_FALSE(resolve_column(table({"a", "b"}, {{num(1)}}), "root", "Text"));
    const auto events = capture.events();
    const auto& warn = events.back();
    EXPECT_EQ(warn.level, log::Level::Warn);
    EXPECT_EQ(warn.target, "corvexa::orva::decode::extract");
    EXPECT_EQ(warn.message, "DataTable missing requested column (no alias match); returning empty Vec");
    EXPECT_EQ(warn.field_text("requested"), "root");
    EXPECT_EQ(warn.field_text("column_kind"), "Text");
    EXPECT_EQ(warn.field_text("available"), "[\"a\", \"b\"]");
    EXPECT_EQ(warn.field_text("rows"), "1");
}

TEST(ExtractTextColumn, CoercesNumbersAndPricesDropsTheRest) {
    log::Capture capture;
    const auto t = table({"v"}, {{txt("t")}, {num(42)}, {px(15, 9)}, {px(1, 20)}, {null()}, {ts(1)}, {}, {px(100, 10)},
                                 {num(-3)}});
    const auto got = extract_text_column(t, "v");
    const std::vector<std::optional<std::string>> expected{"t",          "42",         "1.5",         std::nullopt, std::nullopt,
                                                           std::nullopt, std::nullopt, "100",         "-3"};
    EXPECT_EQ(got, expected);
    const auto events = capture.events();
    auto dropped = std::find_if(events.begin(), events.end(), [](const log::Event& e) { return e.level == log::Level::Warn; });
    ASSERT_NE(dropped, events.end());
    EXPECT_EQ(dropped->message, "dropping Price cell with out-of-range price_type from text column");
    EXPECT_EQ(dropped->field_text("error"), "price_type 20 outside valid range [0, 19]");
    EXPECT_EQ(dropped->field_text("price_type"), "20");
    EXPECT_EQ(capture.count(log::Level::Trace, "corvexa::orva::decode::extract"), 4u);  // 2 numbers, 2 prices

    EXPECT_TRUE(extract_text_column(table({"x"}, {{txt("a")}}), "v").empty());
}
