// The generated tick decoders: required headers, aliases, readers per field, null and
// absent columns, and which bad cell is reported first.
#include <gtest/gtest.h>

#include <stop_token>

#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "orva/decode/row_fill.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::kvbe;
using namespace corvexa::orva::decode;
using namespace corvexa::orva::test;

namespace {

// Every table is decoded twice: through a view of the decoded table, which fills rows in
// blocks field by field, and from its encoding read lazily, which fills each row whole in
// one pass and hands any failure back to the block fill. Both must give the same rows or
// the same error.
template <class T>
TickRows<T> parse(const DataTable& t) {
    TableView view = TableView::of(t);
    auto whole = RowDecoder<T>::parse(view);
    const auto bytes = encode(t);
    TableView lazy;
    EXPECT_TRUE(lazy.read_lazily(bytes));
    const auto read = RowDecoder<T>::parse(lazy);
    EXPECT_EQ(read.has_value(), whole.has_value());
    if (read && whole) {
        EXPECT_EQ(*read, *whole);
    } else if (!read && !whole) {
        EXPECT_EQ(read.error().display(), whole.error().display());
    }
    return whole;
}

template <class T>
std::string error_of(const DataTable& t) {
    auto r = parse<T>(t);
    return r ? "decoded " + std::to_string(r->size()) + " rows" : r.error().display();
}

template <class T>
std::vector<T> rows_of(const DataTable& t) {
    auto r = parse<T>(t);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::vector<T>(r->begin(), r->end()) : std::vector<T>{};
}

std::vector<DataValue> repeat(DataValue v, std::size_t n) { return std::vector<DataValue>(n, v); }

constexpr std::int64_t kJuly1st0930Edt = 1'719'840'600'000;  // 2024-07-01T13:30:00Z

}  // namespace

TEST(TickDecoders, MissingRequiredHeaders) {
    const auto rows = [](std::size_t n, std::size_t width) {
        return std::vector<std::vector<DataValue>>(n, repeat(num(1), width));
    };
    struct Case {
        std::string got, expected;
    } cases[] = {
        {error_of<QuoteTick>(table({"ms_of_day", "ask"}, rows(3, 2))),
         "required column `bid` missing from 3-row DataTable; available headers: ms_of_day,ask"},
        {error_of<QuoteTick>(table({"x"}, rows(1, 1))),
         "required column `ms_of_day` missing from 1-row DataTable; available headers: x"},
        {error_of<QuoteTick>(table({}, rows(1, 0))), "required column `ms_of_day` missing from 1-row DataTable; available headers: "},
        {error_of<TradeTick>(table({"timestamp", "size"}, rows(2, 2))),
         "required column `price` missing from 2-row DataTable; available headers: timestamp,size"},
        {error_of<TradeGreeksThirdOrderTick>(table({"price", "size"}, rows(2, 2))),
         "required column `ms_of_day` missing from 2-row DataTable; available headers: price,size"},
        {error_of<EodTick>(table({"date", "open", "close"}, rows(2, 3))),
         "required column `created` missing from 2-row DataTable; available headers: date,open,close"},
        {error_of<OhlcTick>(table({"ms_of_day"}, rows(1, 1))),
         "required column `open` missing from 1-row DataTable; available headers: ms_of_day"},
        {error_of<InterestRateTick>(table({"date", "rate"}, rows(1, 2))),
         "required column `created` missing from 1-row DataTable; available headers: date,rate"},
        {error_of<IvTick>(table({"bid", "ask"}, rows(2, 2))),
         "required column `ms_of_day` missing from 2-row DataTable; available headers: bid,ask"},
        {error_of<GreeksAllTick>(table({"bid", "ask"}, rows(2, 2))),
         "required column `ms_of_day` missing from 2-row DataTable; available headers: bid,ask"},
        {error_of<IndexPriceAtTimeTick>(table({"ms_of_day"}, rows(1, 1))),
         "required column `price` missing from 1-row DataTable; available headers: ms_of_day"},
        // Without rows nothing is required.
        {error_of<QuoteTick>(table({"x"}, {})), "decoded 0 rows"},
        {error_of<EodTick>(table({}, {})), "decoded 0 rows"},
        // Subsets that carry the required columns decode.
        {error_of<TradeQuoteTick>(table({"ms_of_day", "price"}, rows(2, 2))), "decoded 2 rows"},
        {error_of<MarketValueTick>(table({"ms_of_day"}, rows(2, 1))), "decoded 2 rows"},
        {error_of<OhlcTick>(table({"ms_of_day", "open"}, rows(2, 2))), "decoded 2 rows"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TickDecoders, QuoteFieldsNullsAndAbsentColumns) {
    const auto t = table({"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
                          "ask", "ask_condition", "date", "expiration", "strike", "right", "price_type"},
                         {{num(34200000), num(10), num(4), px(12345, 8), num(0), num(20), null(), px(12355, 8), num(1),
                           num(20240701), txt("2025-01-17"), px(150000, 7), txt("C"), num(8)},
                          {num(1), null(), null(), null(), null(), num(0), num(0), num(0), null(), null(), null(),
                           null(), null(), null()}});
    const auto q = rows_of<QuoteTick>(t);
    ASSERT_EQ(q.size(), 2u);
    QuoteTick first;
    first.ms_of_day = 34200000;
    first.bid_size = 10;
    first.bid_exchange = 4;
    first.bid = 123.45;
    first.bid_condition = 0;
    first.ask_size = 20;
    first.ask = 123.55;
    first.ask_condition = 1;
    first.date = 20240701;
    first.expiration = 20250117;
    first.strike = 150.0;
    first.right = U'C';
    EXPECT_EQ(q[0], first);
    QuoteTick second;
    second.ms_of_day = 1;
    second.ask_exchange = 0;
    EXPECT_EQ(q[1], second);
    static_assert(alignof(QuoteTick) == 64);

    // The subset layout: exchange and condition fields absent everywhere.
    const auto subset = rows_of<QuoteTick>(
        table({"ms_of_day", "bid_size", "bid", "ask_size", "ask", "date"},
              {{num(1), num(2), px(3, 10), num(4), px(5, 10), num(20240102)}}));
    ASSERT_EQ(subset.size(), 1u);
    EXPECT_FALSE(subset[0].bid_exchange || subset[0].bid_condition || subset[0].ask_exchange || subset[0].ask_condition);
    EXPECT_EQ(subset[0].ask, 5.0);
}

TEST(TickDecoders, TimestampAliasesAndContractNames) {
    // One timestamp column fills both the time of day and the date, in Eastern time.
    const auto q = rows_of<QuoteTick>(
        table({"timestamp", "bid", "ask", "Strike", "EXPIRATION"},
              {{ts(kJuly1st0930Edt), num(1), num(2), num(5), num(20250101)}, {ts(1'704'205'800'000), num(1), num(2)}}));
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(std::pair(q[0].ms_of_day, q[0].date), std::pair(34200000, 20240701));
    EXPECT_EQ(std::pair(q[1].ms_of_day, q[1].date), std::pair(34200000, 20240102));
    EXPECT_EQ(q[0].strike, 0.0);
    EXPECT_EQ(q[0].expiration, 0);

    // ms_of_day from its own column, the date from timestamp.
    const auto t = rows_of<TradeTick>(table({"ms_of_day", "timestamp", "price"}, {{num(5), ts(kJuly1st0930Edt), num(1)}}));
    EXPECT_EQ(std::pair(t[0].ms_of_day, t[0].date), std::pair(5, 20240701));

    // Trade-quote: trade_timestamp for the trade, quote_timestamp for the quote.
    const auto tq = rows_of<TradeQuoteTick>(table({"trade_timestamp", "quote_timestamp", "price"},
                                                  {{ts(kJuly1st0930Edt), ts(kJuly1st0930Edt - 1000), px(1, 10)}}));
    EXPECT_EQ(tq[0].ms_of_day, 34200000);
    EXPECT_EQ(tq[0].quote_ms_of_day, 34199000);
    EXPECT_EQ(tq[0].date, 20240701);
    EXPECT_EQ(tq[0].bid, 0.0);

    // Greeks: implied_vol and underlying_timestamp aliases.
    const auto g = rows_of<IvTick>(table({"timestamp", "implied_vol", "underlying_timestamp", "iv_error", "date"},
                                         {{ts(kJuly1st0930Edt), px(25, 2), ts(kJuly1st0930Edt), num(0), num(20240702)}}));
    EXPECT_EQ(g[0].ms_of_day, 34200000);
    EXPECT_DOUBLE_EQ(g[0].implied_volatility, 25e-8);
    EXPECT_EQ(g[0].underlying_ms_of_day, 34200000);
    EXPECT_EQ(g[0].date, 20240702);  // the date column wins over timestamp

    // Duplicate headers: the first is used.
    const auto dup = rows_of<OhlcTick>(table({"ms_of_day", "open", "open", "strike", "strike"},
                                             {{num(1), num(2), num(3), num(4), num(5)}}));
    EXPECT_EQ(std::pair(dup[0].open, dup[0].strike), std::pair(2.0, 4.0));
}

TEST(TickDecoders, ErrorsNameTheFieldAndTheFirstBadCellWins) {
    const std::vector<std::string> headers{"ms_of_day", "bid", "ask", "delta", "iv_error", "date"};
    const auto greeks = [&](auto bad) {
        return table_of(headers, 300, [&](std::size_t i) {
            std::vector<DataValue> r{num(1), num(2), num(3), num(4), num(5), num(20240101)};
            bad(i, r);
            return r;
        });
    };
    struct Case {
        std::string got, expected;
    } cases[] = {
        // Same block: record order decides (bid before ask).
        {error_of<GreeksFirstOrderTick>(greeks([](std::size_t i, auto& r) {
             if (i == 5) r[2] = txt("x");
             if (i == 9) r[1] = txt("x");
         })),
         "column `bid` (index 1, row 9): expected Price|Number, got Text"},
        // An earlier block wins over a later field.
        {error_of<GreeksFirstOrderTick>(greeks([](std::size_t i, auto& r) {
             if (i == 5) r[2] = txt("x");
             if (i == 300 - 1) r[1] = txt("x");
         })),
         "column `ask` (index 2, row 5): expected Price|Number, got Text"},
        {error_of<GreeksFirstOrderTick>(greeks([](std::size_t i, auto& r) {
             if (i == 280) r[0] = txt("x");
             if (i == 10) r[5] = num(20240230);
         })),
         "invalid date text \"20240230\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {error_of<GreeksFirstOrderTick>(greeks([](std::size_t i, auto& r) {
             if (i == 299) r[3] = px(1, 20);
         })),
         "invalid price_type 20 (expected 0..=19)"},
        {error_of<GreeksAllTick>(greeks([](std::size_t i, auto& r) {
             if (i == 3) r[4] = txt("x");
         })),
         "column `iv_error` (index 4, row 3): expected Price|Number, got Text"},
        // A short row fails only for a column some field reads.
        {error_of<GreeksFirstOrderTick>(greeks([](std::size_t i, auto& r) {
             if (i == 7) r.resize(3);
         })),
         "column 3: missing cell"},
        // An alias column reports under the field's own name.
        {error_of<TradeTick>(table({"trade_timestamp", "price"}, {{txt("09:30"), num(1)}})),
         "column `ms_of_day` (index 0, row 0): expected Number|Timestamp, got Text"},
        {error_of<TradeTick>(table({"ms_of_day", "price", "sequence"}, {{num(1), num(1), num(2'147'483'648)}})),
         "integer overflow: int64 2147483648 does not fit i32"},
        {error_of<QuoteTick>(table({"ms_of_day", "bid", "ask", "right"}, {{num(1), num(1), num(1), txt("X")}})),
         "unknown enum variant \"X\" on field `right`"},
        {error_of<QuoteTick>(table({"ms_of_day", "bid", "ask", "date"}, {{num(1), px(1, 20), num(1), num(1)}})),
         "invalid price_type 20 (expected 0..=19)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

    // Columns no field uses are never read: short rows there decode, and a greek the
    // record lacks does not fail it.
    EXPECT_EQ(error_of<QuoteTick>(table({"ms_of_day", "bid", "ask", "unused"}, {{num(1), num(2), num(3)}})),
              "decoded 1 rows");
    const auto all_greeks = table({"ms_of_day", "price", "vera", "delta"}, {{num(1), num(2), num(3), txt("bad")}});
    EXPECT_EQ(error_of<TradeGreeksImpliedVolatilityTick>(all_greeks), "decoded 1 rows");
    EXPECT_EQ(error_of<TradeGreeksAllTick>(all_greeks),
              "column `delta` (index 3, row 0): expected Price|Number, got Text");
    EXPECT_EQ(rows_of<TradeGreeksAllTick>(table({"ms_of_day", "price", "vera"}, {{num(1), num(2), num(3)}}))[0].vera, 3.0);
}

TEST(TickDecoders, EndOfDayReaders) {
    const auto eod = rows_of<EodTick>(
        table({"created", "volume", "count", "bid_size", "bid_exchange", "date", "last_trade"},
              {{ts(1'719'864'000'000), num(5'000'000'000), px(1234, 12), px(7, 20), null(), px(20240701, 3), null()},
               {ts(1'704'229'200'000), ts(kJuly1st0930Edt), num(0), num(1), num(5), ts(1'704'229'200'000), num(3)}}));
    ASSERT_EQ(eod.size(), 2u);
    EXPECT_EQ(eod[0].created_ms_of_day, 57600000);
    EXPECT_EQ(eod[0].volume, 5'000'000'000);
    EXPECT_EQ(eod[0].count, 1234);
    EXPECT_EQ(eod[0].bid_size, 7);
    EXPECT_FALSE(eod[0].bid_exchange);
    EXPECT_EQ(eod[0].date, 20240701);
    EXPECT_EQ(eod[1].created_ms_of_day, 57600000);
    EXPECT_EQ(eod[1].volume, 34200000);
    EXPECT_EQ(eod[1].bid_exchange, 5);
    EXPECT_EQ(eod[1].date, 20240102);
    EXPECT_EQ(eod[1].last_trade_ms_of_day, 3);

    // created alone fills the date too; timestamp serves for created.
    const auto only_created = rows_of<EodTick>(table({"created"}, {{ts(1'719'864'000'000)}}));
    EXPECT_EQ(std::pair(only_created[0].created_ms_of_day, only_created[0].date), std::pair(57600000, 20240701));

    EXPECT_EQ(error_of<EodTick>(table({"created", "open", "close", "x", "date"}, {{num(1), num(1), num(1), num(1), txt("2024-07-01")}})),
              "column `date` (index 4, row 0): expected Number|Price|Timestamp, got Text");
    EXPECT_EQ(error_of<EodTick>(table({"timestamp"}, {{num(1)}, {num(1)}, {num(1)}, {txt("x")}})),
              "column `created` (index 0, row 3): expected Number|Price|Timestamp, got Text");
    EXPECT_EQ(error_of<EodTick>(table({"created", "bid_size"}, {{num(1), num(5'000'000'000)}})),
              "integer overflow: int64 5000000000 does not fit i32");
    EXPECT_EQ(error_of<EodTick>(table({"created", "bid"}, {{num(1), px(7, 20)}})),
              "invalid price_type 20 (expected 0..=19)");

    // OHLC reads volume with the scaling reader instead.
    const auto ohlc = rows_of<OhlcTick>(table({"ms_of_day", "open", "volume"}, {{num(1), num(1), px(1234, 12)}}));
    EXPECT_EQ(ohlc[0].volume, 123400);
    EXPECT_EQ(error_of<OhlcTick>(table({"ms_of_day", "open", "volume"}, {{num(1), num(1), ts(1)}})),
              "column `volume` (index 2, row 0): expected Number|Price, got Timestamp");
}

TEST(TickDecoders, SmallerRecords) {
    const auto rate = rows_of<InterestRateTick>(table({"created", "rate", "date"}, {{ts(1'719'891'000'000), px(5250, 7), num(1)}}));
    EXPECT_EQ(rate[0].date, 20240701);  // the Eastern day before the UTC day; the date column is not read
    EXPECT_DOUBLE_EQ(rate[0].rate, 5.25);

    const auto price = rows_of<PriceTick>(table({"timestamp", "price"}, {{ts(1'719'891'000'000), px(5, 10)}}));
    EXPECT_EQ(std::pair(price[0].ms_of_day, price[0].date), std::pair(84600000, 20240701));

    const auto at_time = rows_of<IndexPriceAtTimeTick>(
        table({"ms_of_day", "price", "exchange", "condition", "sequence", "size"}, {{num(1), num(2), null(), num(3), null(), null()}}));
    EXPECT_FALSE(at_time[0].exchange);
    EXPECT_EQ(at_time[0].condition, 3);
    EXPECT_EQ(at_time[0].sequence, 0);

    const auto oi = rows_of<OpenInterestTick>(table({"ms_of_day", "open_interest", "right"}, {{num(1), num(9), txt("PUT")}}));
    EXPECT_EQ(oi[0].right, U'P');
}

TEST(TickDecoders, RepeatedCellsAndErrorRankAcrossBlocks) {
    // Contract and date cells that repeat for a few rows and then change value or form,
    // Null cells among them. parse() checks the one-pass read against the block fill on
    // every table; the values are checked here as well.
    const std::vector<std::string> headers = {"ms_of_day", "bid", "ask", "date", "root", "expiration", "strike", "right"};
    const std::vector<DataValue> expirations = {num(20240119), txt("2024-01-19"), num(20240216), null()};
    const std::vector<DataValue> strikes = {px(550'000, 7), px(5'500'000, 6), num(560), px(0, 0), null()};
    const std::vector<DataValue> rights = {txt("C"), txt("P"), txt("CALL"), num('P'), null()};
    auto make = [&](std::size_t i) {
        return std::vector<DataValue>{num(static_cast<std::int64_t>(i)), px(1000 + static_cast<std::int32_t>(i % 5), 8),
                                      px(1010, 8), num(i % 7 == 0 ? 20240102 : 20240103), txt(i % 11 == 0 ? "SPY" : "SPX"),
                                      expirations[i / 3 % expirations.size()], strikes[i / 2 % strikes.size()],
                                      rights[i / 4 % rights.size()]};
    };
    const auto q = rows_of<QuoteTick>(table_of(headers, 600, make));
    ASSERT_EQ(q.size(), 600u);
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 14u, 26u, 599u}) {
        const std::int32_t expiration[] = {20240119, 20240119, 20240216, 0};
        const double strike[] = {550.0, 550.0, 560.0, 0.0, 0.0};
        const char32_t right[] = {U'C', U'P', U'C', U'P', 0};
        EXPECT_EQ(q[i].date, i % 7 == 0 ? 20240102 : 20240103) << i;
        EXPECT_EQ(q[i].expiration, expiration[i / 3 % 4]) << i;
        EXPECT_EQ(q[i].strike, strike[i / 2 % 5]) << i;
        EXPECT_EQ(q[i].right, right[i / 4 % 5]) << i;
    }

    // A bad right in row 400 and a bad ms_of_day in row 401, in one block: the earlier
    // field of the block is reported, whichever row the one-pass read met first.
    auto bad = table_of(headers, 600, make);
    bad.data_table[400].values[7] = txt("X");
    bad.data_table[401].values[0] = txt("x");
    EXPECT_EQ(error_of<QuoteTick>(bad), "column `ms_of_day` (index 0, row 401): expected Number|Timestamp, got Text");
    // In different blocks the earlier block wins, whatever the field.
    bad.data_table[401].values[0] = num(1);
    bad.data_table[520].values[0] = txt("x");
    EXPECT_EQ(error_of<QuoteTick>(bad), "unknown enum variant \"X\" on field `right`");
    // A repeated cell that is bad on its first row is reported there, not skipped later.
    auto repeated_bad = table_of(headers, 5, [&](std::size_t i) {
        auto row = make(i);
        row[6] = px(1, 25);
        return row;
    });
    EXPECT_EQ(error_of<QuoteTick>(repeated_bad), "invalid price_type 25 (expected 0..=19)");

    // Rows wider than the one-pass read takes go through the block fill.
    std::vector<std::string> wide = headers;
    for (int c = 0; c < 70; ++c) wide.push_back("extra" + std::to_string(c));
    const auto w = rows_of<QuoteTick>(table_of(wide, 300, [&](std::size_t i) {
        auto row = make(i + 1);
        row.resize(wide.size(), num(1));
        return row;
    }));
    ASSERT_EQ(w.size(), 300u);
    EXPECT_EQ(w[299].ms_of_day, 300);
}

TEST(TickDecoders, RowsInTheirUsualShapeAndRowsOutOfIt) {
    // Most rows come with every cell in its usual case and are read straight into their
    // records; a row that is not so is read the general way, and many such rows turn the
    // shortcut off. parse() checks each table against the block fill; unknown columns sit
    // between the fields, values take one to ten varint bytes, and repeated contract cells
    // change form on the rows that leave the usual shape.
    const std::vector<std::string> headers = {"ms_of_day", "bid_size", "note",   "bid",   "ask_size", "ask",
                                              "date",      "root",     "expiration", "strike", "right", "tail"};
    const std::vector<std::int64_t> numbers = {0, 1, 127, 128, 16'383, 16'384, 2'097'152, 34'200'000, 2'147'483'647};
    auto make = [&](std::size_t i, std::size_t odd_every) {
        const bool odd = i % odd_every == 3;
        const auto k = static_cast<std::int32_t>(i);
        return std::vector<DataValue>{
            odd && i % 2 ? ts(kJuly1st0930Edt + k) : num(numbers[i % numbers.size()]),
            odd ? null() : num(numbers[(i + 3) % numbers.size()]),
            txt(i % 2 ? "n" : ""),
            odd ? num(12) : px(i % 4 == 0 ? -k : 1'234'567 + k, 8),
            num(k * 1000),
            px(k, static_cast<std::int32_t>(i % 20)),
            odd ? txt("2024-07-01") : num(20240701),
            txt("SPX"),
            odd ? txt("2024-07-19") : num(20240719),
            odd ? num(5500) : px(5'500'000, 7),
            odd ? txt("CALL") : txt("C"),
            num(-1)};
    };
    for (std::size_t odd_every : {200, 7}) {
        const auto q = rows_of<QuoteTick>(table_of(headers, 500, [&](std::size_t i) { return make(i, odd_every); }));
        ASSERT_EQ(q.size(), 500u) << odd_every;
        for (std::size_t i : {0u, 3u, 4u, 10u, 203u, 499u}) {
            const bool odd = i % odd_every == 3;
            EXPECT_EQ(q[i].bid_size, odd ? 0 : numbers[(i + 3) % numbers.size()]) << i;
            EXPECT_EQ(q[i].date, 20240701) << i;
            EXPECT_EQ(q[i].expiration, 20240719) << i;
            EXPECT_EQ(q[i].strike, 5500.0) << i;
            EXPECT_EQ(q[i].right, U'C') << i;
        }
    }
    // Fields whose columns come in another order than the record's.
    std::vector<std::string> swapped = headers;
    std::swap(swapped[0], swapped[4]);
    const auto s = rows_of<QuoteTick>(table_of(swapped, 40, [&](std::size_t i) { return make(i, 200); }));
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s[5].ms_of_day, 5000);
    // A short row ends the shortcut's read of it early.
    auto short_row = table_of(headers, 10, [&](std::size_t i) { return make(i, 200); });
    short_row.data_table[6].values.resize(5);
    EXPECT_EQ(error_of<QuoteTick>(short_row), "column 5: missing cell");
}

TEST(TickDecoders, ContractColumnsFirstWithNullAndNoPriceCells) {
    // The contract columns first and an extra column among the quote's, about half the
    // rows with a Null cell or a "no price"; parse() checks the one-pass read against the
    // block fill, and a bad cell among them is still the block fill's error.
    const std::vector<std::string> headers = {"root", "expiration", "strike", "right", "ms_of_day", "bid_size",
                                              "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange",
                                              "ask", "ask_condition", "price_type", "date"};
    auto make = [](std::size_t i) {
        std::vector<DataValue> row{txt("SPY"), num(20240119), px(475'000, 7), txt("C"),
                                   num(34'200'000 + static_cast<std::int64_t>(i)), num(10), num(4), px(1'000 + static_cast<std::int32_t>(i), 6),
                                   num(50), num(20), num(7), px(1'100, 6), num(50), num(6), num(20240102)};
        // A Null may stand in any quote column; a "no price" only in a price column.
        if (i % 2 == 1 && (i / 4) % 3 != 0) row[(i / 2) % 2 ? 5 + (i / 4) % 8 : 7] = null();
        if (i % 2 == 1 && (i / 4) % 3 == 0) row[(i / 2) % 2 ? 11 : 7] = px(0, 0);
        return row;
    };
    const auto q = rows_of<QuoteTick>(table_of(headers, 700, make));
    ASSERT_EQ(q.size(), 700u);
    EXPECT_EQ(q[4].bid, 0.1004);
    EXPECT_EQ(q[1].bid, 0.0);
    EXPECT_EQ(q[698].strike, 475.0);
    EXPECT_EQ(q[698].right, U'C');
    EXPECT_EQ(q[698].date, 20240102);

    // The root column, first, captured on the way: the same texts whichever way the rows
    // are read, a Null root included.
    auto rooted = table_of(headers, 700, make);
    for (std::size_t i = 0; i < 700; i += 3) rooted.data_table[i].values[0] = i % 9 ? txt("QQQ") : null();
    const auto bytes = encode(rooted);
    TableView lazy;
    ASSERT_TRUE(lazy.read_lazily(bytes));
    TableView whole = TableView::of(rooted);
    for (TableView* view : {&lazy, &whole}) {
        view->capture_texts(0);
        ASSERT_TRUE(RowDecoder<QuoteTick>::parse(*view));
    }
    const auto texts = texts_of(lazy.captured_texts());
    ASSERT_EQ(texts.size(), 700u);
    EXPECT_EQ(texts, texts_of(whole.captured_texts()));
    EXPECT_EQ(texts[1], "SPY");
    EXPECT_EQ(texts[3], "QQQ");
    EXPECT_EQ(texts[9], std::nullopt);
    // Each third row is a run of its own and the two "SPY" rows between them share one:
    // 234 + 233 runs, the same whichever way the rows were read.
    EXPECT_EQ(lazy.captured_texts().runs().size(), whole.captured_texts().runs().size());
    EXPECT_EQ(lazy.captured_texts().runs().size(), 467u);

    auto bad = table_of(headers, 700, make);
    bad.data_table[650].values[4] = txt("x");
    bad.data_table[651].values[7] = px(1, 25);
    EXPECT_EQ(error_of<QuoteTick>(bad), "column `ms_of_day` (index 4, row 650): expected Number|Timestamp, got Text");
}

TEST(TickDecoders, RowsAreReadDirectlyWhateverTheColumnOrder) {
    // Which fields' columns a row meets in which order, planned once per table: any
    // order of distinct columns is read straight from the row's bytes.
    using Columns = std::array<std::optional<std::size_t>, 5>;
    // As though fields 3 and 4 were the record's contract fields: the server's order.
    static constexpr std::array<std::size_t, 5> kContractFirst{3, 4, 0, 1, 2};
    const auto plan_shape = [](const Columns& columns, std::optional<std::size_t> capture) {
        return row_fill_detail::plan_shape(columns, capture, std::span<const std::size_t, 5>(kContractFirst));
    };
    const auto contract_first = plan_shape(Columns{4, 6, std::nullopt, 0, 2}, std::nullopt);
    EXPECT_TRUE(contract_first.readable);
    EXPECT_FALSE(contract_first.record_order);
    EXPECT_TRUE(contract_first.contract_first);
    ASSERT_EQ(contract_first.count, 4u);
    EXPECT_EQ((std::vector<std::size_t>(contract_first.order.begin(), contract_first.order.begin() + 4)),
              (std::vector<std::size_t>{3, 4, 0, 1}));
    // Read as runs of fields in record order; a field without a column joins a run, one
    // read elsewhere splits it.
    auto runs = [](const auto& plan) {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (std::size_t r = 0; r < plan.run_count; ++r) out.emplace_back(plan.runs[r].first, plan.runs[r].last);
        return out;
    };
    using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(runs(contract_first), (Runs{{3, 4}, {0, 1}}));
    EXPECT_EQ(runs(plan_shape(Columns{0, 2, std::nullopt, 1, 3}, std::nullopt)), (Runs{{0, 0}, {3, 3}, {1, 1}, {4, 4}}));
    EXPECT_EQ(runs(plan_shape(Columns{0, 1, std::nullopt, 5, 7}, 3)), (Runs{{0, 4}}));
    EXPECT_TRUE(plan_shape(Columns{0, 1, std::nullopt, 5, 7}, 3).record_order);
    EXPECT_FALSE(plan_shape(Columns{0, 1, std::nullopt, 5, 7}, 3).contract_first);
    // The server's order with a field missing, or with a column of no field between two of
    // its fields, is still that order; the contract fields first but swapped is not.
    EXPECT_TRUE(plan_shape(Columns{5, std::nullopt, 7, 0, 2}, std::nullopt).contract_first);
    EXPECT_FALSE(plan_shape(Columns{4, 6, 7, 2, 0}, std::nullopt).contract_first);
    // Two fields on one column (a timestamp read as time and as date), or a field on the
    // captured column, take the buffered read.
    EXPECT_FALSE(plan_shape(Columns{0, 1, 0, 3, 4}, std::nullopt).readable);
    EXPECT_FALSE(plan_shape(Columns{0, 1, 2, 3, 4}, 2).readable);
}

// A decode looks at its thread's stop as it fills rows, in one pass or in blocks: under a
// stop that has been requested it ends with Stopped; outside any scope, or under a stop
// nobody requested, it gives every row.
TEST(TickDecoders, ADecodeEndsOnceItsStopIsRequested) {
    const DataTable t = table_of({"ms_of_day", "bid", "ask"}, 3 * kStopCheckRows,
                                 [](std::size_t i) { return std::vector<DataValue>{num(static_cast<std::int64_t>(i)), px(100, 10), px(101, 10)}; });
    const auto bytes = encode(t);
    const auto decode = [&](bool lazily) {
        TableView whole = TableView::of(t);
        TableView lazy;
        EXPECT_TRUE(lazy.read_lazily(bytes));
        return RowDecoder<QuoteTick>::parse(lazily ? lazy : whole);
    };
    for (const bool lazily : {false, true}) {
        SCOPED_TRACE(lazily ? "one pass" : "blocks");
        auto outside = decode(lazily);
        ASSERT_TRUE(outside);
        EXPECT_EQ(outside->size(), 3 * kStopCheckRows);

        std::stop_source source;
        const std::stop_token stop = source.get_token();
        {
            const StopScope scope(stop);
            auto unstopped = decode(lazily);
            ASSERT_TRUE(unstopped);
            EXPECT_EQ(unstopped->size(), 3 * kStopCheckRows);
            source.request_stop();
            EXPECT_THROW((void)decode(lazily), Stopped);
        }
        auto after = decode(lazily);  // the scope is gone with its stop
        ASSERT_TRUE(after);
        EXPECT_EQ(after->size(), 3 * kStopCheckRows);
    }
}
