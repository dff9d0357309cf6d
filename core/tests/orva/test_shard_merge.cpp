// Merging sharded bands: header agreement, contract regrouping by chain run, column
// presence and the symbols recorded by each band's root column.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "corvexa/kvbe/tick.hpp"
#include "corvexa/orva/shard/merge.hpp"

namespace corvexa::orva::shard {
namespace {

using kvbe::OptionContract;
using kvbe::PriceTick;
using kvbe::QuoteTick;

// The shape of a collected band: headers, rows, and the root column record whose state
// is unobserved, one shared optional root, or one optional root per row.
struct Root {
    struct Unobserved {};
    struct Shared { std::optional<std::string> symbol; };
    struct PerRow { std::vector<std::optional<std::string>> symbols; };
    std::variant<Unobserved, Shared, PerRow> state;
};
template <class T>
struct Band {
    std::vector<std::string> headers;
    std::vector<T> rows;
    Root root;
};

const std::vector<std::string> kQuoteHeaders{"ms_of_day", "bid", "ask", "expiration", "strike", "right"};
const std::vector<std::string> kRootedHeaders{"root", "ms_of_day", "bid", "expiration", "strike", "right"};

// A quote row of one contract; ms_of_day tags the row so the order can be read back.
QuoteTick q(int tag, std::int32_t exp, double strike, char32_t right) {
    QuoteTick t;
    t.ms_of_day = tag;
    t.expiration = exp;
    t.strike = strike;
    t.right = right;
    return t;
}
QuoteTick a(int tag) { return q(tag, 20240119, 100.0, U'C'); }
QuoteTick b(int tag) { return q(tag, 20240119, 105.0, U'C'); }

template <class Rows>
std::vector<int> tags(const Rows& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.ms_of_day);
    return out;
}

template <class T>
Ticks<T> merged(std::vector<Band<T>> bands) {
    auto r = merge_typed_in_order<T>(std::move(bands));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : Ticks<T>{};
}

TEST(ChainRuns, WorkedExampleRegroupsContractsAcrossBands) {
    std::vector<Band<QuoteTick>> bands{{kQuoteHeaders, {a(1), a(2), a(3), b(4), b(5)}, {}},
                                       {kQuoteHeaders, {a(6), a(7), b(8), b(9), b(10), b(11)}, {}}};
    auto runs = cut_chain_runs<QuoteTick>(std::span<const Band<QuoteTick>>(bands));
    ASSERT_EQ(runs.size(), 4u);
    sort_chain_runs(runs);
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> order;
    for (const auto& r : runs) order.emplace_back(r.band, r.start, r.len);
    EXPECT_EQ(order, (decltype(order){{0, 0, 3}, {1, 0, 2}, {0, 3, 2}, {1, 2, 4}}));
    EXPECT_EQ(tags(merged(std::move(bands)).rows), (std::vector<int>{1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11}));
}

TEST(ChainRuns, OrderOfContracts) {
    struct Case {
        std::string label;
        std::vector<QuoteTick> rows;  // one band, tags give the expected merged order
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"calls then puts then other rights", {q(3, 1, 100, U'X'), q(2, 1, 100, U'P'), q(1, 1, 100, U'C')}},
        {"no expiration after every expiration", {q(3, 0, 100, U'C'), q(2, 20250101, 100, U'C'), q(1, 20240101, 100, U'C')}},
        {"zero strike after non-zero strikes", {q(3, 1, 0.0, U'C'), q(2, 1, 200, U'C'), q(1, 1, 100, U'C')}},
        {"negative strike first", {q(2, 1, 5, U'C'), q(1, 1, -5, U'C')}},
        {"-0.0 before +0.0, separate runs", {q(2, 1, 0.0, U'C'), q(1, 1, -0.0, U'C')}},
        {"NaN after infinity", {q(2, 1, nan, U'C'), q(1, 1, std::numeric_limits<double>::infinity(), U'C')}},
        {"a contract regroups inside one band, first piece first", {q(1, 1, 1, U'C'), q(3, 1, 2, U'C'), q(2, 1, 1, U'C')}},
        {"rows without any contract stay in order", {q(1, 0, 0.0, 0), q(2, 0, 0.0, 0), q(3, 0, 0.0, U'Z')}},
    };
    for (const Case& c : cases) {
        auto out = merged(std::vector<Band<QuoteTick>>{{kQuoteHeaders, c.rows, {}}});
        std::vector<int> want(c.rows.size());
        std::iota(want.begin(), want.end(), 1);
        EXPECT_EQ(tags(out.rows), want) << c.label;
    }
}

TEST(ChainRuns, KeyDetails) {
    const auto plus = chain_key_of(1, 0.0, U'C'), minus = chain_key_of(1, -0.0, U'C');
    EXPECT_NE(plus, minus);
    EXPECT_EQ(plus.strike_missing, 1);
    EXPECT_EQ(minus.strike_missing, 1);
    EXPECT_EQ(chain_key_of(1, std::nan(""), U'C').strike_missing, 0);
    EXPECT_EQ(chain_key_of(1, 1, U'X'), chain_key_of(1, 1, U'Y'));  // any other right: one rank
    ChainRun keyless{std::nullopt, 0, 0, 1}, keyed{plus, 1, 0, 1};
    EXPECT_FALSE(chain_run_less(keyless, keyed));
    EXPECT_FALSE(chain_run_less(keyed, keyless));
}

TEST(ChainRuns, EqualKeysKeepBandOrderAndEmptyBandsHaveNoRun) {
    std::vector<Band<QuoteTick>> bands{{kQuoteHeaders, {b(1)}, {}}, {kQuoteHeaders, {}, {}}, {kQuoteHeaders, {a(2), b(3)}, {}},
                                       {kQuoteHeaders, {a(4)}, {}}};
    auto runs = cut_chain_runs<QuoteTick>(std::span<const Band<QuoteTick>>(bands));
    EXPECT_EQ(runs.size(), 4u);
    EXPECT_EQ(tags(merged(std::move(bands)).rows), (std::vector<int>{2, 4, 1, 3}));
}

TEST(MergeBands, KeylessTypesConcatenateInBandOrder) {
    auto price = [](int tag) {
        PriceTick p;
        p.ms_of_day = tag;
        return p;
    };
    std::vector<Band<PriceTick>> bands{{{"ms_of_day", "price"}, {price(9), price(1)}, {}}, {{}, {}, {}},
                                       {{"ms_of_day", "price"}, {price(5)}, {}}};
    auto runs = cut_chain_runs<PriceTick>(std::span<const Band<PriceTick>>(bands));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].key);
    auto out = merged(std::move(bands));
    EXPECT_EQ(tags(out.rows), (std::vector<int>{9, 1, 5}));
    EXPECT_EQ(out.presence.columns, (std::vector<std::string>{"ms_of_day", "price"}));
}

TEST(MergeBands, OptionContractsAreNotRegroupedAndKeepTheirSymbols) {
    auto contract = [](std::string root, double strike) {
        OptionContract c;
        c.symbol = std::move(root);
        c.expiration = 20240119;
        c.strike = strike;
        c.right = U'C';
        return c;
    };
    const std::vector<std::string> h{"root", "expiration", "strike", "right"};
    auto out = merged(std::vector<Band<OptionContract>>{
        {h, {contract("SPY", 200), contract("QQQ", 100)}, {Root::Shared{"SPY"}}},
        {h, {contract("AAPL", 50)}, {Root::Shared{"AAPL"}}}});
    ASSERT_EQ(out.rows.size(), 3u);
    EXPECT_EQ(out.rows[0].symbol, "SPY");
    EXPECT_EQ(out.rows[1].symbol, "QQQ");
    EXPECT_EQ(out.rows[2].symbol, "AAPL");
    EXPECT_TRUE(out.presence.contains("symbol"));
    EXPECT_FALSE(out.presence.row_symbols);
    EXPECT_FALSE(out.presence.single_symbol);
}

TEST(MergeBands, HeaderAgreement) {
    struct Case {
        std::string label;
        std::vector<std::vector<std::string>> lists;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"no bands", {}, ""},
        {"all empty", {{}, {}}, ""},
        {"empty band between agreeing ones", {{"ms_of_day", "bid"}, {}, {"ms_of_day", "bid"}}, ""},
        {"reference is the first non-empty list",
         {{}, {"ms_of_day", "open_interest"}, {"ms_of_day", "date"}},
         "chunk 2 headers drifted from first-chunk schema; first: [ms_of_day,open_interest]; chunk: [ms_of_day,date]"},
        {"prefix", {{"ms_of_day", "open_interest", "date"}, {"ms_of_day", "open_interest"}},
         "chunk 1 headers drifted from first-chunk schema; first: [ms_of_day,open_interest,date]; chunk: "
         "[ms_of_day,open_interest]"},
        {"order counts", {{"a", "b"}, {"b", "a"}}, "chunk 1 headers drifted from first-chunk schema; first: [a,b]; chunk: [b,a]"},
        {"case counts, first difference only", {{"a"}, {"A"}, {"c"}},
         "chunk 1 headers drifted from first-chunk schema; first: [a]; chunk: [A]"},
    };
    for (const Case& c : cases) {
        std::vector<Band<QuoteTick>> bands;
        for (const auto& l : c.lists) bands.push_back({l, {a(1)}, {}});
        auto r = merge_typed_in_order<QuoteTick>(std::move(bands));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.label;
            if (r) {
                EXPECT_EQ(r->rows.size(), c.lists.size()) << c.label;
            }
        } else {
            ASSERT_FALSE(r) << c.label;
            const auto* d = r.error().get_if<Error::Decode>();
            ASSERT_NE(d, nullptr) << c.label;
            EXPECT_EQ(d->message, c.error) << c.label;
        }
    }
}

TEST(MergeBands, EmptyListGivesEmptyPresence) {
    auto out = merged(std::vector<Band<QuoteTick>>{});
    EXPECT_TRUE(out.rows.empty());
    EXPECT_EQ(out.presence, QuoteTick::present_columns({}));
    EXPECT_FALSE(out.presence.single_symbol);
    EXPECT_FALSE(out.presence.row_symbols);
}

using Syms = std::vector<std::string>;
struct SymbolCase {
    std::string label;
    std::vector<Band<QuoteTick>> bands;
    std::optional<std::string> single;
    std::optional<Syms> per_row;
};

TEST(MergeBands, SymbolsFromRootColumns) {
    auto band = [](std::vector<QuoteTick> rows, Root root, std::vector<std::string> headers = kRootedHeaders) {
        return Band<QuoteTick>{std::move(headers), std::move(rows), std::move(root)};
    };
    const std::vector<SymbolCase> cases = {
        {"one shared root", {band({a(1)}, {Root::Shared{"SPY"}}), band({a(2)}, {Root::Shared{"SPY"}})}, "SPY", {}},
        {"different shared roots",
         {band({a(1), a(2)}, {Root::Shared{"SPY"}}), band({a(3)}, {Root::Shared{"QQQ"}})},
         {},
         Syms{"SPY", "SPY", "QQQ"}},
        {"unobserved beside a root",
         {band({a(1)}, {Root::Unobserved{}}), band({a(2)}, {Root::Shared{"SPY"}})},
         {},
         Syms{"", "SPY"}},
        {"absent shared root beside a root",
         {band({a(1)}, {Root::Shared{std::nullopt}}), band({a(2)}, {Root::Shared{"SPY"}})},
         {},
         Syms{"", "SPY"}},
        {"no band has a root", {band({a(1)}, {Root::Unobserved{}}), band({a(2)}, {Root::Shared{std::nullopt}})}, {}, {}},
        {"bands without rows do not vote",
         {band({}, {Root::Shared{"QQQ"}}), band({a(1)}, {Root::Shared{"SPY"}}), band({}, {Root::PerRow{{"X"}}})},
         "SPY",
         {}},
        {"no rows at all", {band({}, {Root::Shared{"SPY"}})}, "", {}},
        {"a short per-row list and an absent entry",
         {band({a(1), a(2), a(3)}, {Root::PerRow{{"SPY", std::nullopt}}})},
         {},
         Syms{"SPY", "", ""}},
        {"per-row even when all equal", {band({a(1), a(2)}, {Root::PerRow{{"SPY", "SPY"}}})}, {}, Syms{"SPY", "SPY"}},
        {"symbol header is the root column",
         {band({a(1)}, {Root::Shared{"SPY"}}, {"symbol", "ms_of_day"}), band({a(2)}, {Root::Shared{"QQQ"}}, {"symbol", "ms_of_day"})},
         {},
         Syms{"SPY", "QQQ"}},
        {"no root header ignores the records",
         {band({a(1)}, {Root::Shared{"SPY"}}, kQuoteHeaders), band({a(2)}, {Root::Shared{"QQQ"}}, kQuoteHeaders)},
         {},
         {}},
        {"symbols follow the regrouped rows",
         {band({a(1), b(2)}, {Root::PerRow{{"A1", "B2"}}}), band({a(3), b(4)}, {Root::Shared{"Z"}})},
         {},
         Syms{"A1", "Z", "B2", "Z"}},
    };
    for (const SymbolCase& c : cases) {
        auto out = merged(c.bands);
        EXPECT_EQ(out.presence.single_symbol, c.single) << c.label;
        EXPECT_EQ(out.presence.row_symbols, c.per_row) << c.label;
    }
}

}  // namespace
}  // namespace corvexa::orva::shard
