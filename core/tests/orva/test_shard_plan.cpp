// The sharding planner: which pulls are cut, along which axis, into which bands, and
// the reason logged when a pull stays on one stream.
#include <gtest/gtest.h>

#include <variant>

#include "corvexa/gen/queries.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/shard/plan.hpp"

namespace corvexa::orva::shard {
namespace {

using R = ShardSkipReason;

struct B {
    std::string start, end;
    std::optional<std::string> right = std::nullopt;
};
using Bands = std::vector<B>;

struct Case {
    std::string label;
    std::string endpoint;
    ShardQuery q;
    std::size_t pool = 4;
    std::optional<std::uint32_t> concurrency;
    std::variant<R, Bands> want;
};

ShardQuery days(std::string start, std::string end) {
    ShardQuery q;
    q.start_date = std::move(start);
    q.end_date = std::move(end);
    return q;
}
ShardQuery one_day(std::string start_time, std::string end_time) {
    ShardQuery q;
    q.date = "20240102";
    q.start_time = std::move(start_time);
    q.end_time = std::move(end_time);
    return q;
}
ShardQuery with(ShardQuery q, auto&& edit) {
    edit(q);
    return q;
}
auto chain(std::optional<std::string> right = std::nullopt) {
    return [right](ShardQuery& q) {
        q.expiration = "*";
        q.strike = "*";
        q.right = right;
    };
}

std::string describe(const std::optional<ShardPlan>& plan, const log::Capture& cap) {
    if (!plan) {
        for (const auto& e : cap.events())
            if (e.message == "bulk fetch not sharded — running on a single stream") return e.field_text("reason");
        return "<no plan, no event>";
    }
    std::string out;
    for (const auto& b : *plan) out += b.display() + ";";
    return out;
}

std::string describe(const std::variant<R, Bands>& want) {
    if (const R* r = std::get_if<R>(&want)) return std::string(reason_text(*r));
    std::string out;
    for (const B& b : std::get<Bands>(want)) out += b.start + ".." + b.end + (b.right ? " (" + *b.right + ")" : "") + ";";
    return out;
}

TEST(ShardPlan, CasesByAxisAndDecline) {
    const auto trade_day = one_day("09:30:00", "16:00:00");
    const Bands four_quarters{{"09:30:00.000", "11:07:29.999"},
                              {"11:07:30.000", "12:44:59.999"},
                              {"12:45:00.000", "14:22:29.999"},
                              {"14:22:30.000", "16:00:00.000"}};
    const std::vector<Case> cases = {
        {"time of day, width 4", "stock_history_trade", trade_day, 4, {}, four_quarters},
        {"start equals end is one day", "stock_history_trade",
         with(days("20240102", "20240102"), [](auto& q) { q.start_time = "09:30:00"; q.end_time = "16:00:00"; }), 4, {},
         four_quarters},
        {"date and a range", "stock_history_trade",
         with(days("20240102", "20240102"), [](auto& q) { q.date = "20240102"; q.start_time = "09:30"; q.end_time = "16:00"; }),
         4, {}, R::NoCutAxis},
        {"one 5-minute slice", "stock_history_trade", one_day("09:30:00", "09:39:59"), 8, {}, R::TooNarrow},
        {"two 5-minute slices", "stock_history_trade", one_day("09:30:00", "09:40:00"), 8, {},
         Bands{{"09:30:00.000", "09:34:59.999"}, {"09:35:00.000", "09:40:00.000"}}},
        {"short chain window still splits by right", "option_history_trade",
         with(one_day("09:30:00", "09:33:00"), chain("both")), 8, {},
         Bands{{"09:30:00.000", "09:33:00.000", "call"}, {"09:30:00.000", "09:33:00.000", "put"}}},
        {"bars of one day are never cut", "stock_history_ohlc",
         with(trade_day, [](auto& q) { q.interval = "1m"; }), 4, {}, R::BoundedIntervalBars},
        {"end before start", "stock_history_trade", one_day("16:00:00", "09:30:00"), 4, {}, R::WindowUnparsable},
        {"unparsable start", "stock_history_trade", one_day("9h30", "16:00:00"), 4, {}, R::WindowUnparsable},
        {"one day without a window", "stock_history_trade", with(ShardQuery{}, [](auto& q) { q.date = "20240102"; }), 4, {},
         R::NoCutAxis},
        {"10 days, width 4", "stock_history_trade", days("20240101", "20240110"), 4, {},
         Bands{{"20240101", "20240102"}, {"20240103", "20240105"}, {"20240106", "20240107"}, {"20240108", "20240110"}}},
        {"small bar grid", "stock_history_ohlc", with(days("20240101", "20240130"), [](auto& q) { q.interval = "1m"; }), 4,
         {}, R::BarGridSmall},
        {"large bar grid", "stock_history_quote", with(days("20230101", "20240515"), [](auto& q) { q.interval = "1s"; }), 2,
         {}, Bands{{"20230101", "20230907"}, {"20230908", "20240515"}}},
        {"chain tick pull, 3 days fits width twice", "option_history_trade", with(days("20240101", "20240103"), chain("both")),
         8, {},
         Bands{{"20240101", "20240101", "call"}, {"20240102", "20240102", "call"}, {"20240103", "20240103", "call"},
               {"20240101", "20240101", "put"}, {"20240102", "20240102", "put"}, {"20240103", "20240103", "put"}}},
        {"chain tick pull, 5 days: one band a day", "option_history_trade",
         with(days("20240101", "20240105"), chain("both")), 8, {},
         Bands{{"20240101", "20240101"}, {"20240102", "20240102"}, {"20240103", "20240103"}, {"20240104", "20240104"},
               {"20240105", "20240105"}}},
        {"chain of calls, 3 days: one band a day beyond the width", "option_history_trade",
         with(days("20240101", "20240103"), chain("call")), 2, {},
         Bands{{"20240101", "20240101"}, {"20240102", "20240102"}, {"20240103", "20240103"}}},
        {"chain bars split by right", "option_history_quote",
         with(days("20240101", "20240105"), [](auto& q) { chain("both")(q); q.interval = "1s"; }), 8, {},
         Bands{{"20240101", "20240101", "call"}, {"20240102", "20240102", "call"}, {"20240103", "20240103", "call"},
               {"20240104", "20240105", "call"}, {"20240101", "20240101", "put"}, {"20240102", "20240102", "put"},
               {"20240103", "20240103", "put"}, {"20240104", "20240105", "put"}}},
        {"one contract at time", "option_at_time_quote",
         with(days("20240101", "20240110"), [](auto& q) { q.expiration = "20240119"; q.strike = "150"; }), 4, {},
         R::BarGridSmall},
        {"chain at time: at most width bands", "option_at_time_quote",
         with(days("20240101", "20240110"), chain("call")), 2, {},
         Bands{{"20240101", "20240105"}, {"20240106", "20240110"}}},
        {"at time without an expiration", "option_at_time_trade", days("20240101", "20240110"), 4, {}, R::BarGridSmall},
        {"chain at time on a single date", "option_at_time_trade", with(days("20240102", "20240102"), chain("both")), 8,
         {}, R::NoCutAxis},
        {"chain at time, 3 days fit the width twice", "option_at_time_trade",
         with(days("20240101", "20240103"), chain("both")), 8, {},
         Bands{{"20240101", "20240101", "call"}, {"20240102", "20240102", "call"}, {"20240103", "20240103", "call"},
               {"20240101", "20240101", "put"}, {"20240102", "20240102", "put"}, {"20240103", "20240103", "put"}}},
        {"chain at time, 30 days: width bands, never one a day", "option_at_time_trade",
         with(days("20240101", "20240130"), chain("both")), 8, {},
         Bands{{"20240101", "20240103"}, {"20240104", "20240107"}, {"20240108", "20240111"}, {"20240112", "20240115"},
               {"20240116", "20240118"}, {"20240119", "20240122"}, {"20240123", "20240126"}, {"20240127", "20240130"}}},
        {"stock at time, 3 days, width 8", "stock_at_time_quote", days("20240101", "20240103"), 8, {},
         Bands{{"20240101", "20240101"}, {"20240102", "20240102"}, {"20240103", "20240103"}}},
        {"index at time, a year's turn, width 2", "index_at_time_price", days("20231230", "20240102"), 2, {},
         Bands{{"20231230", "20231231"}, {"20240101", "20240102"}}},
        {"start after end", "stock_history_trade", days("20240105", "20240101"), 4, {}, R::NoCutAxis},
        {"start not 8 digits", "stock_history_trade", days("2024-01-01", "20240105"), 4, {}, R::NoCutAxis},
        {"start without end", "stock_history_trade", with(days("20240101", ""), [](auto& q) { q.end_date.reset(); }), 4, {},
         R::NoCutAxis},
        {"no dates at all", "stock_history_trade", ShardQuery{}, 4, {}, R::NoCutAxis},
        {"not shardable", "option_history_eod", days("20240101", "20240110"), 4, {}, R::NotShardable},
        {"snapshot", "stock_snapshot_quote", ShardQuery{}, 4, {}, R::NotShardable},
        {"names compare exactly", "STOCK_HISTORY_TRADE", days("20240101", "20240110"), 4, {}, R::NotShardable},
        {"concurrency 0 is width 1", "stock_history_trade", days("20240101", "20240110"), 4, 0u, R::WidthUnderTwo},
        {"one channel", "stock_history_trade", trade_day, 1, {}, R::WidthUnderTwo},
        {"concurrency caps the width", "stock_history_trade", days("20240101", "20240110"), 4, 2u,
         Bands{{"20240101", "20240105"}, {"20240106", "20240110"}}},
    };
    for (const Case& c : cases) {
        log::Capture cap;
        const PlanContext ctx{config::BulkFetchPolicy::Auto, c.concurrency, c.pool, false};
        EXPECT_EQ(describe(auto_plan(ctx, c.endpoint, c.q), cap), describe(c.want)) << c.label;
    }
}

TEST(ShardPlan, FanOutWidth) {
    auto width = [](std::size_t pool, std::optional<std::uint32_t> n) {
        return fan_out_width({config::BulkFetchPolicy::Auto, n, pool, false});
    };
    EXPECT_EQ(width(4, {}), 4u);
    EXPECT_EQ(width(4, 2u), 2u);
    EXPECT_EQ(width(4, 16u), 4u);
    EXPECT_EQ(width(4, 0u), 1u);
    EXPECT_EQ(width(0, {}), 1u);
}

TEST(ShardPlan, EventsOfTheDecision) {
    {
        log::Capture cap;
        PlanContext off{config::BulkFetchPolicy::Off, {}, 4, false};
        EXPECT_FALSE(auto_plan(off, "stock_history_trade", days("20240101", "20240110")));
        EXPECT_TRUE(cap.events().empty());
    }
    {
        log::Capture cap;
        PlanContext inside{config::BulkFetchPolicy::Auto, {}, 4, true};
        EXPECT_FALSE(auto_plan(inside, "stock_snapshot_quote", ShardQuery{}));
        auto ev = cap.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].level, log::Level::Debug);
        EXPECT_EQ(ev[0].target, "corvexa::orva::shard");
        EXPECT_EQ(ev[0].field_text("endpoint"), "stock_snapshot_quote");
        EXPECT_EQ(ev[0].field_text("reason"), "issued inside the client's streaming delivery handler");
    }
    {
        log::Capture cap;
        PlanContext ctx{config::BulkFetchPolicy::Auto, {}, 4, false};
        ASSERT_TRUE(auto_plan(ctx, "stock_history_trade", one_day("09:30:00", "16:00:00")));
        auto ev = cap.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].message, "bulk fetch sharded across the request pool");
        EXPECT_EQ(ev[0].field_text("axis"), "time");
        EXPECT_EQ(ev[0].field_text("shards"), "4");
        ASSERT_NE(ev[0].find("shards"), nullptr);
        EXPECT_TRUE(std::holds_alternative<std::uint64_t>(ev[0].find("shards")->value));
    }
}

TEST(ShardPlan, YearLongChainIsOneExactlyAllocatedBandPerDay) {
    PlanContext ctx{config::BulkFetchPolicy::Auto, {}, 8, false};
    auto plan = auto_plan(ctx, "option_history_quote", with(days("20230101", "20231231"), chain("call")));
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 365u);
    EXPECT_EQ(plan->capacity(), 365u);
    for (std::size_t i = 0; i < plan->size(); ++i) EXPECT_EQ((*plan)[i].start, (*plan)[i].end);
    EXPECT_EQ(plan->front().start, "20230101");
    EXPECT_EQ(plan->back().end, "20231231");
}

TEST(ShardPlan, BandLayout) {
    auto bands = date_bands(0, 9, 3, std::string("put"));
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].display(), "19700101..19700103 (put)");
    EXPECT_EQ(bands[1].display(), "19700104..19700106 (put)");
    EXPECT_EQ(bands[2].display(), "19700107..19700110 (put)");
    auto one = time_bands(0, 86'399'999, 1, std::nullopt);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].display(), "00:00:00.000..23:59:59.999");
    EXPECT_EQ(one[0].kind, ShardBand::Kind::Time);
}

TEST(ShardPlan, IntervalMs) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"1s", 1'000}, {"5m", 300'000}, {"250ms", 250}, {"2h", 7'200'000}, {"100", 100}, {" 1s ", 1'000},
        {"+2s", 2'000}, {"0s", {}}, {"-5s", {}}, {"1.5s", {}}, {"5M", {}}, {"5 min", {}}, {"tick", {}},
        {"TICK", {}}, {"", {}}, {"ms", {}}, {"0", {}}, {"9999999999999999999h", {}},
    };
    for (auto [in, want] : cases) EXPECT_EQ(interval_ms(in), want) << in;
}

TEST(ShardPlan, MsOfDay) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"09:30", 34'200'000}, {"09:30:00", 34'200'000}, {"9:30:00.5", 34'200'500}, {"9:30:00.05", 34'200'050},
        {"16:00:00", 57'600'000}, {"34200000", 34'200'000}, {"+9:30", 34'200'000}, {"24:00:00", {}}, {"09:60", {}},
        {"09:30:00.1234", {}}, {"86400000", {}}, {"", {}}, {"9", 9}, {" 09:30", {}}, {"1:2:3:4", {}}, {"09:30:60", {}},
    };
    for (auto [in, want] : cases) EXPECT_EQ(parse_ms_of_day(in), want) << in;
}

TEST(ShardPlan, ChainShapeAndTickPull) {
    ShardQuery q;
    EXPECT_FALSE(chain_cross_product(q));
    EXPECT_TRUE(is_tick_pull(q));
    q.interval = "  ";
    EXPECT_TRUE(is_tick_pull(q));
    q.interval = "Tick";
    EXPECT_TRUE(is_tick_pull(q));
    q.interval = "bogus";
    EXPECT_FALSE(is_tick_pull(q));

    q.expiration = "20240119";
    EXPECT_TRUE(chain_cross_product(q));  // no strike: every strike
    q.strike = "150";
    EXPECT_FALSE(chain_cross_product(q));
    q.strike = "*";
    EXPECT_TRUE(chain_cross_product(q));
    EXPECT_TRUE(splittable_by_right(q));
    q.right = "put";
    EXPECT_FALSE(splittable_by_right(q));
    q.right = "both";
    EXPECT_TRUE(splittable_by_right(q));
}

TEST(ShardPlan, QueryViewAndBandRewrite) {
    proto::OptionHistoryQuoteQuery query;
    query.contract_spec = proto::ContractSpec{"SPY", "20240119", std::string("*"), std::string("both")};
    query.date = std::string();  // empty counts as absent
    query.interval = "1s";
    query.start_date = "20240101";
    query.end_date = "20240110";
    query.start_time = "09:30:00";
    query.end_time = "16:00:00";

    const ShardQuery q = shard_query_of(query);
    EXPECT_EQ(q.symbol, "SPY");
    EXPECT_EQ(q.expiration, "20240119");
    EXPECT_EQ(q.strike, "*");
    EXPECT_EQ(q.right, "both");
    EXPECT_FALSE(q.date);
    EXPECT_EQ(q.interval, "1s");
    EXPECT_EQ(q.start_date, "20240101");
    EXPECT_EQ(q.end_time, "16:00:00");

    auto band_query = query;
    apply_band(band_query, ShardBand{ShardBand::Kind::Date, std::string("put"), "20240103", "20240104"});
    EXPECT_EQ(band_query.start_date, "20240103");
    EXPECT_EQ(band_query.end_date, "20240104");
    EXPECT_EQ(band_query.contract_spec->right, "put");
    EXPECT_EQ(band_query.start_time, "09:30:00");

    proto::StockHistoryTradeQuery stock;
    stock.symbol = "AAPL";
    stock.date = "20240102";
    apply_band(stock, ShardBand{ShardBand::Kind::Time, std::string("call"), "09:30:00.000", "10:00:00.000"});
    EXPECT_EQ(stock.start_time, "09:30:00.000");
    EXPECT_EQ(stock.end_time, "10:00:00.000");
    EXPECT_EQ(stock.date, "20240102");
}

}  // namespace
}  // namespace corvexa::orva::shard
