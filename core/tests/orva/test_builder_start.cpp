// Builder starting values from the constructor table, filled into the endpoint queries.
#include <gtest/gtest.h>

#include <set>

#include "corvexa/orva/client/builder_start.hpp"

namespace corvexa::orva {
namespace {

using builders::find_builder;

template <class Query>
Query start(std::string_view ctor, std::vector<std::string_view> required, std::vector<std::string> symbols = {}) {
    const builders::BuilderSpec* spec = find_builder(ctor);
    EXPECT_NE(spec, nullptr) << ctor;
    return start_query<Query>(*spec, required, symbols);
}

TEST(BuilderStart, EveryConstructorOnceAndEveryEndpointKnown) {
    EXPECT_EQ(builders::kBuilders.size(), 64u);
    std::set<std::string_view> names;
    for (const auto& b : builders::kBuilders) {
        EXPECT_TRUE(names.insert(b.constructor).second) << b.constructor;
        EXPECT_NE(proto::find_endpoint(b.endpoint), nullptr) << b.endpoint;
    }
    EXPECT_EQ(find_builder("option_history_quote_stream")->endpoint, "option_history_quote");
    // A list method's request starts from its table row too; the client offers it as the
    // methods stock_list_symbols and stock_list_symbols_with_deadline, not as a builder.
    EXPECT_EQ(find_builder("stock_list_symbols")->column, "symbol");
    EXPECT_EQ(find_builder("option_list_strikes")->symbols, "single");
}

TEST(BuilderStart, OptionHistoryQuoteAndItsStreamTwinStartAlike) {
    const auto q = start<proto::OptionHistoryQuoteRequestQuery>("option_history_quote", {"SPY", "2024-03-15"});
    ASSERT_TRUE(q.contract_spec);
    EXPECT_EQ(q.contract_spec->symbol, "SPY");
    EXPECT_EQ(q.contract_spec->expiration, "2024-03-15") << "copied verbatim";
    EXPECT_EQ(q.contract_spec->strike, "*");
    EXPECT_EQ(q.contract_spec->right, "both");
    EXPECT_EQ(q.interval, "1s");
    EXPECT_EQ(q.start_time, "09:30:00");
    EXPECT_EQ(q.end_time, "16:00:00");
    EXPECT_FALSE(q.date || q.start_date || q.end_date || q.max_dte || q.strike_range);

    const auto twin = start<proto::OptionHistoryQuoteRequestQuery>("option_history_quote_stream", {"SPY", "2024-03-15"});
    std::vector<std::uint8_t> a, b;
    q.encode_raw(a);
    twin.encode_raw(b);
    EXPECT_EQ(a, b);
}

TEST(BuilderStart, FlagsTextsAndSymbolLists) {
    EXPECT_EQ(start<proto::OptionHistoryTradeQuoteRequestQuery>("option_history_trade_quote", {"SPY", "*"}).exclusive, true);
    EXPECT_EQ(start<proto::StockHistoryTradeQuoteRequestQuery>("stock_history_trade_quote", {"AAPL"}).exclusive, true);
    const auto greeks = start<proto::OptionSnapshotGreeksAllRequestQuery>("option_snapshot_greeks_all", {"SPY", "*"});
    EXPECT_EQ(greeks.use_market_value, false);
    EXPECT_EQ(greeks.rate_type, "sofr");
    EXPECT_EQ(greeks.version, "latest");
    EXPECT_FALSE(greeks.stock_price || greeks.annual_dividend || greeks.min_time);
    const auto eod = start<proto::OptionHistoryGreeksEodRequestQuery>("option_history_greeks_eod", {"SPY", "*", "", "20240105"});
    EXPECT_EQ(eod.underlyer_use_nbbo, false);
    EXPECT_EQ(eod.start_date, "") << "no validation at construction";

    const auto snap = start<proto::StockSnapshotQuoteRequestQuery>("stock_snapshot_quote", {}, {"AAPL", "MSFT"});
    EXPECT_EQ(snap.symbol, (std::vector<std::string>{"AAPL", "MSFT"}));
    EXPECT_EQ(snap.venue, "nqb");
    EXPECT_FALSE(snap.min_time);
}

}  // namespace
}  // namespace corvexa::orva
