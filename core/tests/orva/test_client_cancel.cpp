// Dropped and timed-out requests release everything they held, a request issued inside
// the client's own asynchronous handler fails fast instead of deadlocking, and a stop
// drops the chunk a streamed pull decoded ahead.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

using kvbe::PriceTick;
using kvbe::TradeTick;

proto::IndexHistoryPriceRequestQuery days(std::string start, std::string end) {
    proto::IndexHistoryPriceRequestQuery q;
    q.symbol = "SPX";
    q.start_date = std::move(start);
    q.end_date = std::move(end);
    return q;
}

// One chunk, then the server holds the call open until the client goes away.
Json held_open() {
    Json s = script({chunk_b64(price_rows(0, 1))});
    s["chunk_count"] = 2;
    s["hold_after"] = 1;
    return s;
}

TEST_F(ClientTest, DroppingARequestMidFlightReleasesStreamPermitAndLease) {
    struct Case {
        const char* name;
        proto::IndexHistoryPriceRequestQuery query;
        int open_calls;
    };
    auto& client = connect(config(2));
    grpc_->scenario(Json{{"GetIndexHistoryPrice", {held_open()}}});
    for (const Case& c : {Case{"one stream", days("20240102", "20240102"), 1},
                          Case{"two bands", days("20240101", "20240110"), 2}}) {
        auto pull = start(run_buffered<PriceTick>(client, endpoint("index_history_price"), c.query, unstopped_options()));
        ASSERT_TRUE(util::testing::eventually([&] { return grpc_->state()["open_calls"] == c.open_calls; })) << c.name;
        EXPECT_EQ(client.request_semaphore().available(), 2u - c.open_calls) << c.name;
        pull.abort();
        auto out = pull.wait();
        ASSERT_FALSE(out) << c.name;
        EXPECT_TRUE(out.error().is_cancelled()) << c.name;
        EXPECT_TRUE(all_released()) << c.name;
    }
    const auto events = grpc_->events();
    std::size_t cancelled = 0;
    for (const auto& e : events) cancelled += e["event"] == "cancelled";
    EXPECT_EQ(cancelled, 3u) << "the server saw every held call reset";
}

TEST_F(ClientTest, DeadlineEndsAShardedStreamedPull) {
    auto& client = connect(config(2));
    grpc_->scenario(Json{{"GetIndexHistoryPrice", {held_open()}}});
    std::size_t chunks = 0;
    RequestOptions o = unstopped_options();
    o.timeout = Duration::from_millis(300);
    auto out = run(run_streamed<PriceTick>(client, endpoint("index_history_price"), days("20240101", "20240110"),
                                           [&](Ticks<PriceTick>) {
                                               ++chunks;
                                               return Flow::Continue;
                                           },
                                           o));
    ASSERT_FALSE(out);
    const auto* t = out.error().get_if<Error::Timeout>();
    ASSERT_NE(t, nullptr) << out.error().display();
    EXPECT_EQ(t->duration_ms, 300u);
    EXPECT_EQ(chunks, 2u);
    EXPECT_EQ(client.request_semaphore().available(), 2u) << "the bands unwound before the timeout was returned";
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, DeadlineEndsAStreamedPullWhoseHandlerAnswersAtOnce) {
    // The handler answers each chunk without suspending and more slowly than the server
    // sends, so the next message is always waiting: the pull still gives its strand up
    // after each chunk, and the deadline's timer ends it long before the last chunk.
    auto& client = connect(config(2));
    constexpr int kChunks = 2000;
    Json s = script({chunk_b64(price_rows(0, 1))});
    s["chunk_count"] = kChunks;
    grpc_->scenario(Json{{"GetIndexHistoryPrice", {s}}});
    int chunks = 0;
    RequestOptions o = unstopped_options();
    o.timeout = Duration::from_millis(200);
    auto out = run(run_streamed<PriceTick>(client, endpoint("index_history_price"), days("20240102", "20240102"),
                                           [&](Ticks<PriceTick>) {
                                               ++chunks;
                                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                               return Flow::Continue;
                                           },
                                           o));
    ASSERT_FALSE(out) << chunks << " chunks";
    const auto* t = out.error().get_if<Error::Timeout>();
    ASSERT_NE(t, nullptr) << out.error().display();
    EXPECT_LT(chunks, kChunks);
    EXPECT_TRUE(all_released());
}

TEST_F(ClientTest, RequestInsideTheOwnHandlerFailsFastInsteadOfWaiting) {
    auto c = config(1);
    c.market_data.bulk_fetch = config::BulkFetchPolicy::Off;
    auto& client = connect(c);
    grpc_->scenario(Json{{"*", {script({chunk_b64(price_rows(0, 1))})}}});
    const auto& ep = endpoint("index_history_price");
    std::optional<Result<Ticks<PriceTick>>> nested;
    std::optional<util::JoinHandle<Ticks<PriceTick>>> spawned;
    // The test's state reaches the coroutine as arguments, never through the captures of
    // the handler object.
    auto deliver = [](MarketDataClient& cl, const proto::EndpointDesc& e, std::optional<Result<Ticks<PriceTick>>>& out,
                      std::optional<util::JoinHandle<Ticks<PriceTick>>>& later,
                      RequestContext ctx) -> asio::awaitable<Flow> {
        auto inside = run_buffered<PriceTick>(cl, e, days("20240102", "20240102"), RequestOptions{std::nullopt, ctx});
        out = co_await std::move(inside);
        // The same request on a task of its own waits for the permit instead.
        later = util::spawn(cl.executor(), run_buffered<PriceTick>(cl, e, days("20240102", "20240102"), unstopped_options()));
        co_return Flow::Continue;
    };
    AsyncStreamHandler<PriceTick> handler = [&](Ticks<PriceTick>, RequestContext ctx) {
        return deliver(client, ep, nested, spawned, std::move(ctx));
    };
    auto out = run(run_streamed_async<PriceTick>(client, ep, days("20240102", "20240102"), handler, unstopped_options()));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(nested.has_value());
    ASSERT_FALSE(*nested);
    EXPECT_TRUE(nested->error().is<Error::HandlerReentrancy>()) << nested->error().display();
    ASSERT_TRUE(spawned.has_value());
    auto later = spawned->wait();
    ASSERT_TRUE(later && *later) << "the spawned request ran once the pull released its permit";
    EXPECT_EQ((*later)->rows.size(), 1u);
}

// The next chunk is read and decoded while the handler works on the one before; the
// chunks still come in order, and a stop (the handler's answer, or the pull's own stop
// seen during a call) drops the chunk decoded ahead: no later handler call begins.
TEST_F(ClientTest, ChunksDecodedAheadComeInOrderAndAStopDropsThem) {
    enum class Ends : std::uint8_t { Never, AnswerStop, PullStop };
    struct Case {
        const char* name;
        Ends ends;
        std::vector<std::int32_t> firsts;  // the first ms_of_day of each delivered chunk
        bool cancelled;
    };
    auto& client = connect(config(2));
    grpc_->scenario(Json{{"GetIndexHistoryPrice",
                          {script({chunk_b64(price_rows(0, 3)), chunk_b64(price_rows(3, 3)), chunk_b64(price_rows(6, 3))})}}});
    const auto& ep = endpoint("index_history_price");
    // The handler yields to the event loop once per chunk, so the read ahead can run.
    auto deliver = [](Ticks<PriceTick> t, Ends ends, std::vector<std::int32_t>& firsts,
                      std::stop_source& stop) -> asio::awaitable<Flow> {
        firsts.push_back(t.rows.empty() ? -1 : t.rows.front().ms_of_day);
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
        if (ends == Ends::AnswerStop) co_return Flow::Stop;
        if (ends == Ends::PullStop) stop.request_stop();
        co_return Flow::Continue;
    };
    for (const Case& c : {Case{"to the end", Ends::Never, {0, 3, 6}, false},
                          Case{"the handler answers stop", Ends::AnswerStop, {0}, false},
                          Case{"the pull is stopped in a call", Ends::PullStop, {0}, true}}) {
        std::vector<std::int32_t> firsts;
        std::stop_source stop;
        AsyncStreamHandler<PriceTick> handler = [&](Ticks<PriceTick> t, RequestContext) {
            return deliver(std::move(t), c.ends, firsts, stop);
        };
        RequestOptions o{std::nullopt, RequestContext{{}, nullptr, util::Stop(stop.get_token())}};
        auto out = run(run_streamed_async<PriceTick>(client, ep, days("20240102", "20240102"), handler, o));
        EXPECT_EQ(firsts, c.firsts) << c.name;
        if (c.cancelled) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_TRUE(util::is_cancelled(out.error())) << c.name << ": " << out.error().display();
        } else {
            EXPECT_TRUE(out) << c.name << ": " << out.error().display();
        }
        EXPECT_TRUE(all_released()) << c.name;
    }
}

}  // namespace
}  // namespace corvexa::orva::testing
