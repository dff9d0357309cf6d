// Sharded pulls against the gRPC peer: date, time-of-day and right bands under the
// configured concurrency, merged in order; a failing band; the streamed partial fetch; a
// year-long chain plan.
#include <chrono>

#include "corvexa/observability/log.hpp"
#include "orva/client_fixture.hpp"
#include "support/process_memory.hpp"

namespace corvexa::orva::testing {
namespace {

using kvbe::PriceTick;
using kvbe::TradeTick;

// TradeTick rows of one contract: ms_of_day = first + i.
proto::DataTable trade_rows(std::int64_t first, std::size_t n, std::int64_t expiration, std::int32_t strike_px,
                            const char* right) {
    return test::table_of({"ms_of_day", "price", "date", "expiration", "strike", "right"}, n, [&](std::size_t i) {
        return std::vector<proto::DataValue>{test::num(first + static_cast<std::int64_t>(i)), test::px(100, 8),
                                             test::num(20240102), test::num(expiration), test::px(strike_px, 7),
                                             test::txt(right)};
    });
}

Json rule(std::string contains, Json s) {
    s["contains"] = std::move(contains);
    return s;
}

proto::OptionHistoryTradeRequestQuery chain(std::string start, std::string end, std::string right) {
    proto::OptionHistoryTradeRequestQuery q;
    q.contract_spec = proto::ContractSpec{"SPY", "*", "*", std::move(right)};
    q.start_date = std::move(start);
    q.end_date = std::move(end);
    q.start_time = "09:30:00";
    q.end_time = "16:00:00";
    return q;
}

// index_history_price of SPX over ten days, every tick: four date bands of 2, 3, 2 and 3
// days, starting 20240101, 20240103, 20240106 and 20240108.
proto::IndexHistoryPriceRequestQuery ten_days_of_spx() {
    proto::IndexHistoryPriceRequestQuery q;
    q.symbol = "SPX";
    q.start_date = "20240101";
    q.end_date = "20240110";
    return q;
}

TEST_F(ClientTest, DateBandsRunUnderThePoolAndMergeInBandOrder) {
    auto& client = connect(config(4));
    const proto::IndexHistoryPriceRequestQuery q = ten_days_of_spx();
    Json rules = Json::array();
    const std::vector<std::string> starts = {"20240101", "20240103", "20240106", "20240108"};
    for (std::size_t b = 0; b < starts.size(); ++b) {
        Json s = script({chunk_b64(price_rows(static_cast<std::int64_t>(b) * 100, 2))});
        s["delay_ms_before"] = 100 * (4 - b);  // later bands answer first
        rules.push_back(rule(starts[b], s));
    }
    grpc_->scenario(Json{{"by_body", {{"GetIndexHistoryPrice", rules}}}});
    log::Capture capture;
    auto out = run(run_buffered<PriceTick>(client, endpoint("index_history_price"), q, unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::int32_t> ms;
    for (const auto& r : out->rows) ms.push_back(r.ms_of_day);
    EXPECT_EQ(ms, (std::vector<std::int32_t>{0, 1, 100, 101, 200, 201, 300, 301}));
    EXPECT_EQ(grpc_->state()["calls"], 4);
    EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::orva::endpoints"), 4u) << "one \"shard band finished\" per band";
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, TimeOfDayBandsOfOneDay) {
    auto& client = connect(config(4));
    proto::StockHistoryTradeRequestQuery q;
    q.symbol = "AAPL";
    q.date = "20240102";
    q.start_time = "09:30:00";
    q.end_time = "16:00:00";
    const std::vector<std::string> starts = {"09:30:00.000", "11:07:30.000", "12:45:00.000", "14:22:30.000"};
    Json rules = Json::array();
    for (std::size_t b = 0; b < starts.size(); ++b)
        rules.push_back(rule(starts[b], script({chunk_b64(price_rows(static_cast<std::int64_t>(b) * 10, 1))})));
    grpc_->scenario(Json{{"by_body", {{"GetStockHistoryTrade", rules}}}});
    auto out = run(run_buffered<TradeTick>(client, endpoint("stock_history_trade"), q, unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->rows.size(), 4u);
    for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ(out->rows[b].ms_of_day, static_cast<std::int32_t>(b * 10));
    EXPECT_EQ(grpc_->state()["calls"], 4);
}

TEST_F(ClientTest, RightBandsRegroupByContract) {
    auto& client = connect(config(8));
    // Three days of a whole chain with both rights, width 8: a call band per day, then a
    // put band per day; each band holds strikes 100 and 105 of its right.
    Json rules = Json::array();
    for (const char* right : {"call", "put"})
        for (const char* day : {"20240102", "20240103", "20240104"}) {
            const std::int64_t base = (std::stoll(day) - 20240102) * 10 + (right[0] == 'p' ? 100 : 0);
            const char* r = right[0] == 'c' ? "C" : "P";
            proto::DataTable t = trade_rows(base, 1, 20240119, 1000000, r);
            t.data_table.push_back(trade_rows(base + 1, 1, 20240119, 1050000, r).data_table[0]);
            rules.push_back(rule("", script({chunk_b64(t)})));
            rules.back()["contains"] = {day, right};
        }
    grpc_->scenario(Json{{"by_body", {{"GetOptionHistoryTrade", rules}}}});
    auto out = run(run_buffered<TradeTick>(client, endpoint("option_history_trade"),
                                           chain("20240102", "20240104", "both"), unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(grpc_->state()["calls"], 6);
    // Strike 100 call (days 1-3), strike 100 put (days 1-3), then strike 105 likewise.
    std::vector<std::int32_t> ms;
    for (const auto& r : out->rows) ms.push_back(r.ms_of_day);
    EXPECT_EQ(ms, (std::vector<std::int32_t>{0, 10, 20, 100, 110, 120, 1, 11, 21, 101, 111, 121}));
    EXPECT_EQ(out->rows.front().right, U'C');
    EXPECT_EQ(out->rows[3].right, U'P');
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, BufferedBandFailingTerminallyFailsThePull) {
    auto& client = connect(config(4));
    const proto::IndexHistoryPriceRequestQuery q = ten_days_of_spx();
    Json slow = script({chunk_b64(price_rows(0, 2))});
    slow["delay_ms_before"] = 200;
    Json held = script({chunk_b64(price_rows(0, 2))});
    held["hold_after"] = 0;  // never answers: aborted when the pull fails
    grpc_->scenario(Json{{"by_body",
                          {{"GetIndexHistoryPrice",
                            {rule("20240101", slow), rule("20240103", status_script(13, "band broke")),
                             rule("20240106", held), rule("20240108", held)}}}}});
    auto out = run(run_buffered<PriceTick>(client, endpoint("index_history_price"), q, unstopped_options()));
    ASSERT_FALSE(out);
    const auto* g = out.error().get_if<Error::Grpc>();
    ASSERT_NE(g, nullptr) << out.error().display();
    EXPECT_EQ(g->message, "band broke");
    EXPECT_TRUE(all_released()) << "the held bands were aborted and their streams reset";
}

TEST_F(ClientTest, BufferedNotFoundBandsFoldToNothingUnlessNoBandHasRows) {
    auto& client = connect(config(4));
    const proto::IndexHistoryPriceRequestQuery q = ten_days_of_spx();
    const std::vector<std::string> starts = {"20240101", "20240103", "20240106", "20240108"};
    const Json rows = script({chunk_b64(price_rows(0, 2))});
    const Json none = script({});
    auto not_found = [](int band) { return status_script(5, "no data in band " + std::to_string(band)); };
    struct Case {
        const char* what;
        std::vector<Json> bands;
        std::size_t rows;       // when the pull succeeds
        const char* error;      // the NotFound message the pull fails with, else null
        std::size_t folded;     // DEBUG events of folded bands
    };
    const std::vector<Case> cases = {
        {"rows around a NotFound band", {rows, not_found(1), rows, none}, 4, nullptr, 1},
        {"every band NotFound: the first in band order", {not_found(0), not_found(1), not_found(2), not_found(3)}, 0,
         "no data in band 0", 4},
        {"NotFound beside bands without rows", {none, not_found(1), none, not_found(3)}, 0, "no data in band 1", 2},
        {"bands without rows and no NotFound", {none, none, none, none}, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        Json rules = Json::array();
        for (std::size_t b = 0; b < starts.size(); ++b) {
            Json s = c.bands[b];
            s["delay_ms_before"] = 50 * (4 - b);  // later bands answer first
            rules.push_back(rule(starts[b], s));
        }
        grpc_->scenario(Json{{"by_body", {{"GetIndexHistoryPrice", rules}}}});
        log::Capture capture;
        auto out = run(run_buffered<PriceTick>(client, endpoint("index_history_price"), q, unstopped_options()));
        if (c.error == nullptr) {
            ASSERT_TRUE(out) << c.what << ": " << out.error().display();
            EXPECT_EQ(out->rows.size(), c.rows) << c.what;
        } else {
            ASSERT_FALSE(out) << c.what;
            const auto* g = out.error().get_if<Error::Grpc>();
            ASSERT_NE(g, nullptr) << c.what << ": " << out.error().display();
            EXPECT_EQ(g->kind, GrpcStatusKind::NotFound) << c.what;
            EXPECT_EQ(g->message, c.error) << c.what;
        }
        std::size_t folded = 0;
        for (const log::Event& e : capture.events())
            folded += e.message == "empty shard band (NotFound) folded to zero rows" ? 1 : 0;
        EXPECT_EQ(folded, c.folded) << c.what;
        EXPECT_TRUE(all_released()) << c.what;
    }

    // A band that held rows and then answered NotFound fails the pull with that NotFound.
    Json rules = Json::array({rule("20240101", rows), rule("20240103", script({chunk_b64(price_rows(5, 1))}, 5, "gone")),
                              rule("20240106", rows), rule("20240108", rows)});
    grpc_->scenario(Json{{"by_body", {{"GetIndexHistoryPrice", rules}}}});
    log::Capture capture;
    auto out = run(run_buffered<PriceTick>(client, endpoint("index_history_price"), q, unstopped_options()));
    ASSERT_FALSE(out);
    const auto* g = out.error().get_if<Error::Grpc>();
    ASSERT_NE(g, nullptr) << out.error().display();
    EXPECT_EQ(g->message, "gone");
    EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::orva::shard"), 1u);
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, StreamedBandFailureAfterDeliveryIsAPartialFetch) {
    auto& client = connect(config(4));
    auto c = chain("20240101", "20240104", "call");
    Json rules = Json::array({rule("20240101", script({chunk_b64(trade_rows(0, 2, 20240119, 1000000, "C"))})),
                              rule("20240102", status_script(13, "band broke")),
                              rule("20240103", script({chunk_b64(trade_rows(5, 1, 20240119, 1000000, "C"))})),
                              rule("20240104", status_script(3, "bad band"))});
    grpc_->scenario(Json{{"by_body", {{"GetOptionHistoryTrade", rules}}}});
    std::size_t rows = 0;
    log::Capture capture;
    auto out = run(run_streamed<TradeTick>(client, endpoint("option_history_trade"), c, [&](Ticks<TradeTick> t) {
        rows += t.rows.size();
        return Flow::Continue;
    }, unstopped_options()));
    ASSERT_FALSE(out);
    const auto* partial = out.error().get_if<Error::PartialShardFetch>();
    ASSERT_NE(partial, nullptr) << out.error().display();
    ASSERT_EQ(partial->failed.size(), 2u);
    EXPECT_EQ(partial->failed[0].start, "20240102");
    EXPECT_EQ(partial->failed[1].start, "20240104");
    EXPECT_EQ(out.error().display(),
              "partial shard fetch: 2 band window(s) failed; re-pull: 20240102..20240102, 20240104..20240104");
    EXPECT_EQ(rows, 3u) << "every other band ran to its end";
    EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::orva::shard"), 2u);
    EXPECT_TRUE(all_released());

    // Nothing delivered: the first failure itself.
    rules[0] = rule("20240101", status_script(5, "none"));
    rules[2] = rule("20240103", status_script(5, "none"));
    grpc_->scenario(Json{{"by_body", {{"GetOptionHistoryTrade", rules}}}});
    out = run(run_streamed<TradeTick>(client, endpoint("option_history_trade"), c,
                                      [](Ticks<TradeTick>) { return Flow::Continue; }, unstopped_options()));
    ASSERT_FALSE(out);
    ASSERT_TRUE(out.error().is<Error::Grpc>()) << out.error().display();
    EXPECT_NE(out.error().get_if<Error::Grpc>()->kind, GrpcStatusKind::NotFound);
}

TEST_F(ClientTest, StopFromTheHandlerEndsEveryBand) {
    auto& client = connect(config(2));
    grpc_->scenario(Json{{"GetOptionHistoryTrade", {script({chunk_b64(trade_rows(0, 1, 20240119, 1000000, "C"))})}}});
    std::size_t chunks = 0;
    auto out = run(run_streamed<TradeTick>(client, endpoint("option_history_trade"), chain("20240101", "20240110", "call"),
                                           [&](Ticks<TradeTick>) {
                                               ++chunks;
                                               return Flow::Stop;
                                           },
                                           unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(chunks, 1u);
    EXPECT_LT(grpc_->state()["calls"].get<int>(), 10) << "bands that had not started send nothing";
    EXPECT_TRUE(all_released());
}

// The first band called sends a chunk; every band then holds its stream open. The stop
// decides the pull, so it ends at once, not when the servers speak or the deadline passes.
TEST_F(ClientTest, StopFromTheHandlerEndsBandsWhoseServersHoldTheirStreams) {
    auto& client = connect(config(4));
    Json first = script({chunk_b64(trade_rows(0, 1, 20240119, 1000000, "C"))});
    first["hold_after"] = 1;
    Json silent = script({});
    silent["hold_after"] = 0;
    grpc_->scenario(Json{{"GetOptionHistoryTrade", {first, silent, silent, silent}}});
    std::size_t chunks = 0;
    RequestOptions options = unstopped_options();
    options.timeout = Duration::from_secs(60);
    const auto started = std::chrono::steady_clock::now();
    auto out = run(run_streamed<TradeTick>(client, endpoint("option_history_trade"), chain("20240101", "20240104", "call"),
                                           [&](Ticks<TradeTick>) {
                                               ++chunks;
                                               return Flow::Stop;
                                           },
                                           options));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(chunks, 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "a held band kept the pull";
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, YearLongChainPlanStaysWithinThePool) {
    constexpr std::uint32_t kPool = 4;
    auto& client = connect(config(kPool));
    Json s = script({chunk_b64(trade_rows(0, 1, 20240119, 1000000, "C"))});
    s["delay_ms_before"] = 5;
    grpc_->scenario(Json{{"GetOptionHistoryTrade", {s}}});
    const test_support::ResidentGrowth resident(test_support::ResidentGrowth::Of::Current);
    // A tick pull over a chain by date: one band per day, 365 of them.
    auto out = run(run_buffered<TradeTick>(client, endpoint("option_history_trade"), chain("20230101", "20231231", "call"), unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->rows.size(), 365u);
    const Json st = grpc_->state();
    EXPECT_EQ(st["calls"], 365);
    EXPECT_LE(st["max_open_calls"].get<int>(), static_cast<int>(kPool));
    EXPECT_LT(resident.kib(), 64u * 1024) << "a band task costs little memory";
    EXPECT_TRUE(all_released());
}

}  // namespace
}  // namespace corvexa::orva::testing
