#include <gtest/gtest.h>

#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

#include "corvexa/columnar/c_stream.hpp"
#include "corvexa/columnar/tick_batch.hpp"
#include "corvexa/kvbe/tick.hpp"

using namespace corvexa;
using namespace corvexa::columnar;
using namespace corvexa::kvbe;

namespace {

std::vector<std::string> names_of(const RecordBatch& b) {
    std::vector<std::string> out;
    for (const auto& f : b.schema()) out.push_back(f.name);
    return out;
}

const Column& column(const RecordBatch& b, std::string_view name) {
    for (std::size_t i = 0; i < b.schema().size(); ++i)
        if (b.schema()[i].name == name) return b.columns()[i];
    throw std::out_of_range(std::string(name));
}

bool is_null(const Column& c, std::size_t i) { return !c.validity.empty() && !(c.validity[i / 8] & (1u << (i % 8))); }

std::string utf8_at(const Column& c, std::size_t i) {
    std::int32_t o[2];
    std::memcpy(o, c.values.data() + i * 4, 8);
    return std::string(std::string_view(c.data).substr(static_cast<std::size_t>(o[0]), static_cast<std::size_t>(o[1] - o[0])));
}

ColumnPresence presence(std::vector<std::string> cols) { return ColumnPresence{std::move(cols), {}, {}}; }

}  // namespace

TEST(ProjectedBatch, KeepsRecordOrderBehindTheSymbolAndIgnoresForeignNames) {
    std::vector<OhlcTick> rows(2);
    auto p = presence({"close", "open", "bid", "symbol", "Open"});
    p.single_symbol = "SPY";
    auto b = read_arrow_batch_projected<OhlcTick>(rows, p, util::Stop::never());
    ASSERT_TRUE(b);
    EXPECT_EQ(names_of(*b), (std::vector<std::string>{"symbol", "open", "close"}));
    EXPECT_EQ(utf8_at(column(*b, "symbol"), 1), "SPY");
    EXPECT_FALSE(b->schema()[0].nullable);
}

TEST(ProjectedBatch, ContractAndOptionalCodeNullRules) {
    std::vector<TradeTick> rows(3);
    rows[0].expiration = 0;
    rows[0].strike = 500.0;
    rows[0].exchange = 0;
    rows[1].expiration = 20250117;
    rows[1].strike = 0.0;
    rows[1].right = U'C';
    rows[2].expiration = 20250117;
    rows[2].right = 0xE9;
    auto b = read_arrow_batch_projected<TradeTick>(rows, presence({"exchange", "condition", "strike", "right"}),
                                                   util::Stop::never());
    ASSERT_TRUE(b);
    const auto& strike = column(*b, "strike");
    EXPECT_TRUE(is_null(strike, 0));
    EXPECT_FALSE(is_null(strike, 1));
    const auto& exchange = column(*b, "exchange");
    EXPECT_FALSE(is_null(exchange, 0));  // a present 0 is a value
    EXPECT_TRUE(is_null(exchange, 1));
    EXPECT_EQ(column(*b, "condition").null_count, 3);
    const auto& right = column(*b, "right");
    EXPECT_TRUE(is_null(right, 0));
    EXPECT_EQ(utf8_at(right, 1), "C");
    EXPECT_EQ(utf8_at(right, 2), "\xC3\xA9");
}

TEST(ProjectedBatch, ColumnsFilledBlockByBlockMatchEveryRow) {
    // Enough rows for several build blocks and a last bitmap byte only partly used; nulls
    // and rights change in every block.
    constexpr std::size_t n = 1301;
    std::vector<TradeTick> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i].ms_of_day = static_cast<std::int32_t>(i);
        rows[i].expiration = i % 7 == 3 ? 0 : 20250117;
        rows[i].strike = static_cast<double>(i);
        rows[i].right = i % 300 < 150 ? U'C' : U'P';
        if (i % 5 == 0) rows[i].exchange = static_cast<std::int32_t>(i);
    }
    auto b = read_arrow_batch_projected<TradeTick>(rows, presence({"ms_of_day", "exchange", "strike", "right"}),
                                                   util::Stop::never());
    ASSERT_TRUE(b);
    const auto& ms = column(*b, "ms_of_day");
    const auto& exchange = column(*b, "exchange");
    const auto& strike = column(*b, "strike");
    const auto& right = column(*b, "right");
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v = 0;
        std::memcpy(&v, ms.values.data() + i * 4, 4);
        ASSERT_EQ(v, static_cast<std::int32_t>(i));
        ASSERT_EQ(is_null(exchange, i), i % 5 != 0) << i;
        ASSERT_EQ(is_null(strike, i), i % 7 == 3) << i;
        ASSERT_EQ(utf8_at(right, i), i % 300 < 150 ? "C" : "P") << i;
    }
    EXPECT_EQ(exchange.null_count, static_cast<std::int64_t>(n - (n + 4) / 5));
    ASSERT_EQ(strike.validity.size(), (n + 7) / 8);
    EXPECT_EQ(strike.validity.back() >> (n % 8), 0) << "bits past the last row stay clear";
    EXPECT_TRUE(ms.validity.empty());
}

TEST(ProjectedBatch, RightThatIsNoCodePointIsAnError) {
    for (char32_t bad : {char32_t{0xD800}, char32_t{0x110000}}) {
        std::vector<QuoteTick> rows(1);
        rows[0].expiration = 20250117;
        rows[0].right = bad;
        auto b = read_arrow_batch_projected<QuoteTick>(rows, presence({"right"}), util::Stop::never());
        ASSERT_FALSE(b);
        EXPECT_TRUE(arrow_error_text(b.error()).starts_with("Invalid argument error: right code"));
    }
}

TEST(ProjectedBatch, PerRowSymbolsMustMatchTheRowCountAndWinOverTheSingleSymbol) {
    std::vector<PriceTick> rows(3);
    auto p = presence({"price"});
    p.single_symbol = "X";
    p.row_symbols = std::vector<std::string>{"A", "B"};
    auto bad = read_arrow_batch_projected<PriceTick>(rows, p, util::Stop::never());
    ASSERT_FALSE(bad);
    EXPECT_EQ(arrow_error_text(bad.error()),
              "Invalid argument error: all columns in a record batch must have the specified row count");
    p.row_symbols = std::vector<std::string>{"A", "B", "C"};
    auto ok = read_arrow_batch_projected<PriceTick>(rows, p, util::Stop::never());
    ASSERT_TRUE(ok);
    EXPECT_EQ(utf8_at(column(*ok, "symbol"), 2), "C");

    std::vector<PriceTick> none;
    p.row_symbols = std::vector<std::string>{};
    EXPECT_TRUE(read_arrow_batch_projected<PriceTick>(none, p, util::Stop::never()));
}

TEST(ProjectedBatch, EmptyPresenceKeepsTheRowCount) {
    std::vector<InterestRateTick> rows(4);
    auto b = read_arrow_batch_projected<InterestRateTick>(rows, presence({}), util::Stop::never());
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->schema().empty());
    EXPECT_EQ(b->length(), 4);
}

TEST(ProjectedBatch, OptionContractAndCalendarDayColumns) {
    std::vector<OptionContract> contracts(1);
    contracts[0].symbol = "AAPL";
    auto p = OptionContract::all_columns();
    p.single_symbol = "IGNORED";
    auto b = read_arrow_batch_projected<OptionContract>(contracts, p, util::Stop::never());
    ASSERT_TRUE(b);
    EXPECT_EQ(names_of(*b), (std::vector<std::string>{"symbol", "expiration", "strike", "right"}));
    EXPECT_EQ(utf8_at(column(*b, "symbol"), 0), "AAPL");
    EXPECT_EQ(utf8_at(column(*b, "right"), 0), "");
    for (const auto& f : b->schema()) EXPECT_FALSE(f.nullable) << f.name;

    std::vector<CalendarDay> days(2);
    days[1].status = 3;
    auto c = read_arrow_batch_projected<CalendarDay>(days, presence({"status"}), util::Stop::never());
    ASSERT_TRUE(c);
    EXPECT_EQ(utf8_at(column(*c, "status"), 0), "open");
    EXPECT_EQ(utf8_at(column(*c, "status"), 1), "weekend");
}

TEST(SchemaTable, EveryClassMatchesItsFullProjectedBatch) {
    std::size_t classes = 0;
#define CORVEXA_CHECK_SCHEMA(T)                                                                        \
    {                                                                                                  \
        ++classes;                                                                                     \
        auto s = arrow_schema_for_qualname(#T);                                                        \
        ASSERT_TRUE(s) << #T;                                                                          \
        auto b = read_arrow_batch_projected<T>(std::span<const T>{}, T::all_columns(), util::Stop::never()); \
        ASSERT_TRUE(b) << #T;                                                                          \
        EXPECT_EQ(*s, b->schema()) << #T;                                                              \
    }
    CORVEXA_FOR_EACH_TICK(CORVEXA_CHECK_SCHEMA)
#undef CORVEXA_CHECK_SCHEMA
    EXPECT_EQ(classes, 23u);
    EXPECT_EQ(arrow_schema_for_qualname("GreeksEodTick")->size(), 43u);
    EXPECT_EQ(arrow_schema_for_qualname("InterestRateTick")->size(), 2u);
}

TEST(SchemaTable, MatchesExactClassNamesOnly) {
    for (const char* name : {"tradetick", "TRADETICK", " TradeTick", "TradeTick ", "TradeTic", "corvexa.TradeTick",
                             "TradeTickList", "TradeTickListIter", ""})
        EXPECT_FALSE(arrow_schema_for_qualname(name)) << name;
    const auto s = *arrow_schema_for_qualname("OhlcTick");
    EXPECT_EQ(s[5], (Field{"volume", ArrowType::Int64, false}));
    EXPECT_EQ(s[10], (Field{"strike", ArrowType::Float64, true}));
}

TEST(FullBatch, HasEveryTradeColumnAndNoSymbol) {
    std::vector<TradeTick> rows(2);
    rows[1].expiration = 20250117;
    auto b = read_arrow_batch_full<TradeTick>(rows, util::Stop::never());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->schema(), *arrow_schema_for_qualname("TradeTick"));
    EXPECT_EQ(b->length(), 2);
    EXPECT_TRUE(is_null(column(*b, "expiration"), 0));
    EXPECT_FALSE(is_null(column(*b, "expiration"), 1));
    auto empty = read_arrow_batch_full<TradeTick>(std::span<const TradeTick>{}, util::Stop::never());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->columns().size(), 18u);
    EXPECT_EQ(empty->length(), 0);
}

namespace split_batch {

// Rows with a bit of everything: nulls in several columns, runs of rights of different
// lengths in UTF-8 (and no right), a per-row symbol list.
std::vector<TradeTick> mixed_rows(std::size_t n) {
    std::vector<TradeTick> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& r = rows[i];
        r.ms_of_day = static_cast<std::int32_t>(i);
        r.price = 100.0 + static_cast<double>(i % 977) / 100;
        r.size = static_cast<std::int32_t>(i % 13);
        r.exchange = static_cast<std::int32_t>(i % 5);
        r.expiration = i % 7 == 0 ? 0 : 20250117;
        r.strike = 500.0;
        constexpr char32_t kRights[] = {U'C', U'P', 0, 0xE9, 0x1F600};
        r.right = kRights[(i / 100) % 5];
    }
    return rows;
}

bool same_columns(const RecordBatch& a, const RecordBatch& b) {
    if (a.schema() != b.schema() || a.length() != b.length()) return false;
    for (std::size_t i = 0; i < a.columns().size(); ++i) {
        const Column& x = a.columns()[i];
        const Column& y = b.columns()[i];
        if (x.type != y.type || x.length != y.length || x.null_count != y.null_count || x.validity != y.validity ||
            x.values != y.values || x.data != y.data) {
            ADD_FAILURE() << "column " << a.schema()[i].name << " nulls " << x.null_count << " vs " << y.null_count
                          << " validity " << x.validity.size() << " vs " << y.validity.size();
            return false;
        }
    }
    return true;
}

}  // namespace split_batch

TEST(SplitBatch, ColumnsBuiltOnPoolThreadsEqualThoseOfOneThread) {
    util::BlockingPool pool({});
    for (const std::size_t n : {std::size_t{1000}, detail::kSplitMinRows + 3, std::size_t{100'003}}) {
        const auto rows = split_batch::mixed_rows(n);
        auto p = presence({"ms_of_day", "price", "size", "exchange", "expiration", "strike", "right"});
        std::vector<std::string> symbols(n);
        for (std::size_t i = 0; i < n; ++i) symbols[i] = i % 2 ? "SPY" : "QQQ";
        p.row_symbols = std::move(symbols);
        auto one = read_arrow_batch_projected<TradeTick>(rows, p, util::Stop::never());
        auto split = read_arrow_batch_projected<TradeTick>(rows, p, util::Stop::never(), &pool);
        ASSERT_TRUE(one && split) << n;
        EXPECT_TRUE(split_batch::same_columns(*one, *split)) << n;
        EXPECT_EQ(utf8_at(column(*split, "right"), 300), "\xC3\xA9");
        EXPECT_EQ(utf8_at(column(*split, "symbol"), n - 1), (n - 1) % 2 ? "SPY" : "QQQ");

        auto full_one = read_arrow_batch_full<TradeTick>(rows, util::Stop::never());
        auto full_split = read_arrow_batch_full<TradeTick>(rows, util::Stop::never(), &pool);
        ASSERT_TRUE(full_one && full_split);
        EXPECT_TRUE(split_batch::same_columns(*full_one, *full_split)) << n;
    }
}

TEST(SplitBatch, AStopEndsTheBuildOnEveryThread) {
    // On one thread or many, a requested stop gives the cancellation, never a batch.
    util::BlockingPool pool({});
    const auto rows = split_batch::mixed_rows(200'000);
    for (util::BlockingPool* on : {static_cast<util::BlockingPool*>(nullptr), &pool}) {
        std::stop_source stopped;
        stopped.request_stop();
        auto b = read_arrow_batch_full<TradeTick>(rows, util::Stop(stopped.get_token()), on);
        ASSERT_FALSE(b);
        EXPECT_TRUE(util::is_cancelled(b.error())) << b.error().display();
    }
}

TEST(SplitBatch, AStopEndsTheSymbolColumnWhicheverFormItHas) {
    // The symbol column is one task that cannot be split: it looks at the stop by blocks
    // too, or the build's other threads would wait for it after theirs had ended.
    ColumnPresence single;
    single.single_symbol = "SPX";
    ColumnPresence per_row;
    per_row.row_symbols = std::vector<std::string>(200'000, "SPX");
    for (const ColumnPresence* p : {&single, &per_row}) {
        std::stop_source stopped;
        stopped.request_stop();
        auto sym = detail::symbol_column(*p, 200'000, util::Stop(stopped.get_token()));
        ASSERT_TRUE(sym);
        ASSERT_FALSE(*sym);
        EXPECT_TRUE(util::is_cancelled(sym->error())) << sym->error().display();
        auto whole = detail::symbol_column(*p, 200'000, util::Stop::never());
        ASSERT_TRUE(whole && *whole);
        EXPECT_EQ((**whole).length, 200'000);
    }
}

TEST(SplitBatch, TheFirstBadValueIsTheErrorWhicheverThreadMetIt) {
    util::BlockingPool pool({});
    auto rows = split_batch::mixed_rows(100'000);
    rows[70'000].right = 0xD800;
    rows[90'000].right = 0x110000;
    auto b = read_arrow_batch_full<TradeTick>(rows, util::Stop::never(), &pool);
    ASSERT_FALSE(b);
    EXPECT_EQ(arrow_error_text(b.error()), "Invalid argument error: right code 55296 is not a Unicode code point");
}
