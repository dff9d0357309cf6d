#include <gtest/gtest.h>

#include "corvexa/kvbe/tick.hpp"

using namespace corvexa;
using namespace corvexa::kvbe;

namespace {

std::vector<std::string> H(std::initializer_list<const char*> xs) { return {xs.begin(), xs.end()}; }
std::vector<std::string> C(std::initializer_list<const char*> xs) { return {xs.begin(), xs.end()}; }

}  // namespace

TEST(TickRecords, AllColumnsFollowTheTableOrder) {
    auto trade = TradeTick::all_columns();
    ASSERT_EQ(trade.columns.size(), 18u);
    EXPECT_EQ(trade.columns.front(), "ms_of_day");
    EXPECT_EQ(std::vector(trade.columns.end() - 4, trade.columns.end()), C({"date", "expiration", "strike", "right"}));
    EXPECT_EQ(InterestRateTick::all_columns().columns, C({"date", "rate"}));
    EXPECT_FALSE(trade.row_symbols || trade.single_symbol);
}

TEST(TickRecords, ColumnCountsAndAlignment) {
    EXPECT_EQ(TickTraits<TradeQuoteTick>::columns.size(), 27u);
    EXPECT_EQ(TickTraits<GreeksEodTick>::columns.size(), 43u);
    EXPECT_EQ(TickTraits<TradeGreeksAllTick>::columns.size(), 38u);
    EXPECT_EQ(TickTraits<IndexPriceAtTimeTick>::columns.size(), 11u);
    EXPECT_EQ(alignof(QuoteTick), 64u);
    EXPECT_EQ(sizeof(QuoteTick) % 64, 0u);
    EXPECT_EQ(kTickTypeCount, 23u);
}

TEST(TickRecords, RowsStartZeroedAndOptionalCodesAreDistinctFromZero) {
    TradeTick t{};
    EXPECT_EQ(t.expiration, 0);
    EXPECT_EQ(t.strike, 0.0);
    EXPECT_EQ(t.right, 0u);
    EXPECT_FALSE(t.exchange.has_value());
    t.exchange = 0;
    EXPECT_TRUE(t.exchange.has_value());
}

struct PresenceCase {
    const char* name;
    std::vector<std::string> headers;
    ColumnPresence (*fn)(std::span<const std::string>);
    std::vector<std::string> expected;
};

class Presence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(Presence, Columns) {
    const auto& c = GetParam();
    EXPECT_EQ(c.fn(c.headers).columns, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Presence,
    ::testing::Values(
        // One timestamp header feeds ms_of_day (alias pass) and date (date pass).
        PresenceCase{"iv_aliases", H({"timestamp", "bid", "ask", "implied_vol"}), &GreeksFirstOrderTick::present_columns,
                     C({"ms_of_day", "bid", "ask", "implied_volatility", "date"})},
        PresenceCase{"eod_exact", H({"created", "last_trade", "date", "open"}), &EodTick::present_columns,
                     C({"created_ms_of_day", "last_trade_ms_of_day", "open", "date"})},
        PresenceCase{"eod_alias", H({"timestamp", "timestamp2", "open"}), &EodTick::present_columns,
                     C({"created_ms_of_day", "last_trade_ms_of_day", "open", "date"})},
        PresenceCase{"rate_created", H({"created", "rate"}), &InterestRateTick::present_columns, C({"date", "rate"})},
        PresenceCase{"rate_timestamp", H({"timestamp", "rate"}), &InterestRateTick::present_columns, C({"date", "rate"})},
        PresenceCase{"contract_symbol", H({"symbol", "expiration", "strike", "right"}), &OptionContract::present_columns,
                     C({"symbol", "expiration", "strike", "right"})},
        PresenceCase{"strike_only", H({"ms_of_day", "bid", "strike"}), &QuoteTick::present_columns,
                     C({"ms_of_day", "bid", "strike"})},
        PresenceCase{"no_headers", H({}), &QuoteTick::present_columns, C({})},
        // An exact header that an earlier entry already claimed is not reused by alias.
        PresenceCase{"trade_quote_timestamps", H({"ms_of_day", "quote_timestamp", "timestamp"}),
                     &TradeQuoteTick::present_columns, C({"ms_of_day", "quote_ms_of_day", "date"})},
        PresenceCase{"calendar_wire", H({"open", "close", "type"}), &CalendarDay::present_columns,
                     C({"open_time", "close_time", "status"})},
        PresenceCase{"calendar_names", H({"date", "open_time", "close_time", "status"}), &CalendarDay::present_columns,
                     C({"date", "open_time", "close_time", "status"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Presence, ContainsIsCaseSensitiveAndWithSymbolsReplacesTheList) {
    ColumnPresence p{C({"symbol", "bid"}), std::nullopt, std::string("AAPL")};
    EXPECT_TRUE(p.contains("symbol"));
    EXPECT_FALSE(p.contains("Symbol"));
    EXPECT_FALSE(ColumnPresence{}.contains("bid"));
    auto q = std::move(p).with_symbols(C({"A", "B"})).with_symbols(C({"C"}));
    EXPECT_EQ(*q.row_symbols, C({"C"}));
    EXPECT_EQ(*q.single_symbol, "AAPL");
}
