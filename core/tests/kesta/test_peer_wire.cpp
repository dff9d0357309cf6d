// The streaming client's wire code against the local peer, whose frames and FIT rows
// come from an independent Python encoder: connect with the pin, log in, subscribe, and
// decode ticks of every kind back to the values the peer was told to send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <tuple>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/login.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/kesta/ring_publisher.hpp"
#include "kesta/kesta_peer.hpp"

namespace corvexa::kesta {
namespace {

using nlohmann::json;
using test_support::KestaPeer;

// One client connection to the peer and the io thread's decoding state.
struct Session {
    Connection conn;
    std::optional<BufferedReader> reader;
    std::vector<std::uint8_t> payload;
    std::atomic<bool> authenticated{true};
    ContractMap contracts;
    DeltaState state;

    void write(std::uint8_t code, std::span<const std::uint8_t> bytes) {
        ASSERT_TRUE(write_raw_frame(*conn.stream, code, bytes));
    }

    // The next frame that decodes to something; none when the connection ends.
    std::optional<KestaEventInternal> next() {
        if (!reader) reader.emplace(*conn.stream);
        for (;;) {
            auto got = read_frame_into_with_stall_timeout(*reader, payload, Duration::from_millis(5000));
            EXPECT_TRUE(got) << got.error().display();
            if (!got || got->kind == FrameRead::Kind::Closed) return std::nullopt;
            if (got->kind == FrameRead::Kind::Skipped) continue;
            auto e = decode_frame(static_cast<std::uint8_t>(got->code), payload, authenticated, contracts, state);
            if (e) return e;
        }
    }

    template <class T>
    T next_as() {
        auto e = next();
        EXPECT_TRUE(e);
        if (!e) return T{};
        const T* v = nullptr;
        if constexpr (std::is_constructible_v<StreamData::Variant, T>) {
            if (auto* d = std::get_if<StreamData>(&e->v)) v = std::get_if<T>(&d->v);
        } else {
            if (auto* c = std::get_if<StreamControl>(&e->v)) v = std::get_if<T>(&c->v);
        }
        EXPECT_NE(v, nullptr) << "event index " << e->v.index();
        return v ? *v : T{};
    }
};

std::unique_ptr<Session> connect(KestaPeer& peer) {
    auto verifier = streaming_verifier(peer.pin(), {"localhost"});
    EXPECT_TRUE(verifier);
    auto conn = connect_to_servers({{"localhost", peer.port()}}, Duration::from_millis(5000),
                                   Duration::from_millis(5000), Duration::from_millis(5000), KeepaliveSettings{},
                                   util::Stop::never(), **verifier);
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) return nullptr;
    auto s = std::make_unique<Session>();
    s->conn = std::move(*conn);
    return s;
}

Result<LoginOutcome> log_in(Session& s, const auth::Credentials& credentials, std::vector<StreamControl>& kept) {
    auto payload = protocol::build_login_payload(credentials);
    EXPECT_TRUE(payload);
    s.write(0, *payload);
    return wait_for_login(*s.conn.stream, kept, Duration::from_millis(5000), util::Stop::never());
}

TEST(KestaPeerWire, PinnedLoginCarriesTheCredentialsAndKeepsTheEarlyControlFrames) {
    auto peer = KestaPeer::start();
    ASSERT_TRUE(peer);
    peer->login(json::array({{{"accept", true}, {"permissions", "stocks:pro"},
                              {"before", json::array({{{"msg", "connected"}}, {{"msg", "ping"}}})}},
                             {{"reject", 6}}}));
    auto s = connect(*peer);
    ASSERT_TRUE(s);
    std::vector<StreamControl> kept;
    auto ok = log_in(*s, auth::Credentials("me@example.com", "s3cret"), kept);
    ASSERT_TRUE(ok) << ok.error().display();
    ASSERT_TRUE(std::holds_alternative<LoginOutcome::Success>(ok->v));
    EXPECT_EQ(std::get<LoginOutcome::Success>(ok->v).permissions, "stocks:pro");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<control::Connected>(kept[0].v));
    EXPECT_TRUE(std::holds_alternative<control::Ping>(kept[1].v));

    auto rejected = connect(*peer);
    ASSERT_TRUE(rejected);
    kept.clear();
    auto no = log_in(*rejected, auth::Credentials::api_key_with_email("KEY-1", "me@example.com"), kept);
    ASSERT_TRUE(no) << no.error().display();
    ASSERT_TRUE(std::holds_alternative<LoginOutcome::Rejected>(no->v));
    EXPECT_EQ(std::get<LoginOutcome::Rejected>(no->v).reason, kvbe::RemoveReason::AccountAlreadyConnected);

    const auto logins = peer->state()["logins"];
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0], (json{{"conn", 1}, {"form", "password"}, {"user", "me@example.com"}, {"password", "s3cret"}}));
    EXPECT_EQ(logins[1], (json{{"conn", 2}, {"form", "api_key"}, {"build_id", "corvexa/0.5.0"},
                               {"user", "me@example.com"}, {"key", "KEY-1"}}));
}

TEST(KestaPeerWire, TicksOfEveryKindDecodeToTheValuesThePeerSent) {
    auto peer = KestaPeer::start();
    ASSERT_TRUE(peer);
    auto s = connect(*peer);
    ASSERT_TRUE(s);
    std::vector<StreamControl> kept;
    ASSERT_TRUE(log_in(*s, auth::Credentials("me@example.com", "pw"), kept));

    const auto spy = protocol::Contract::stock("SPY");
    const auto spx = protocol::Contract::index("SPX");
    const auto opt = *protocol::Contract::option("SPY", "20240119", "472.5", "P");
    const std::pair<std::uint8_t, const protocol::Contract*> subs[] = {{21, &spy}, {25, &spx}, {23, &opt}};
    std::int32_t req = 0;
    for (auto [code, contract] : subs) {
        s->write(code, *protocol::build_subscribe_payload(++req, *contract));
        const auto assigned = s->next_as<control::ContractAssigned>();
        EXPECT_EQ(assigned.id, req);
        ASSERT_TRUE(assigned.contract);
        EXPECT_EQ(*assigned.contract, *contract);
        const auto answer = s->next_as<control::ReqResponse>();
        EXPECT_EQ(answer.req_id, req);
        EXPECT_EQ(answer.result, 0);
    }

    ASSERT_EQ(peer->send(json::array({
                  {{"msg", "quote"}, {"id", 1}, {"ms_of_day", 34200000}, {"bid_size", 5}, {"bid_exchange", 1},
                   {"bid", 47000}, {"bid_condition", 0}, {"ask_size", 10}, {"ask_exchange", 2}, {"ask", 47010},
                   {"ask_condition", 0}, {"price_type", 8}, {"date", 20240102}},
                  {{"msg", "quote"}, {"id", 1}, {"bid", 47002}, {"ms_of_day", 34200005}},
                  {{"msg", "trade"}, {"id", 1}, {"ms_of_day", 1}, {"sequence", 9}, {"size", 100}, {"condition", 3},
                   {"price", 47005}, {"exchange", 4}, {"price_type", 8}, {"date", 20240102}},
                  {{"msg", "open_interest"}, {"id", 3}, {"ms_of_day", 2}, {"open_interest", 12345},
                   {"date", 20240102}},
                  {{"msg", "ohlcvc"}, {"id", 1}, {"ms_of_day", 3}, {"open", 1}, {"high", 4}, {"low", -1},
                   {"close", 2}, {"volume", -1}, {"count", 7}, {"price_type", 10}, {"date", 20240102}},
                  {{"msg", "market_value"}, {"id", 1}, {"bid_size", 10}, {"ask_size", 5}},
                  {{"msg", "index_market_value"}, {"id", 2}, {"ms_of_day", 4}, {"price", 4700012},
                   {"price_type", 8}, {"date", 20240102}},
                  {{"msg", "disconnected"}, {"reason", 0}},
              })),
              1);

    const auto q1 = s->next_as<data::Quote>();
    EXPECT_EQ(*q1.contract, spy);
    EXPECT_EQ(std::tie(q1.ms_of_day, q1.bid_size, q1.bid_exchange, q1.ask_size, q1.ask_exchange, q1.date),
              std::make_tuple(34200000, 5, 1, 10, 2, 20240102));
    EXPECT_EQ(std::tie(q1.bid, q1.ask), std::make_tuple(470.0, 470.1));
    const auto q2 = s->next_as<data::Quote>();  // a delta row: the other fields repeat
    EXPECT_EQ(q2.ms_of_day, 34200005);
    EXPECT_EQ(q2.bid, 470.02);
    EXPECT_EQ(q2.ask, 470.1);
    EXPECT_EQ(q2.ask_size, 10);
    EXPECT_EQ(q2.date, 20240102);
    const auto t = s->next_as<data::Trade>();
    EXPECT_EQ(std::tie(t.ms_of_day, t.sequence, t.size, t.condition, t.exchange, t.date),
              std::make_tuple(1, 9, 100, 3, 4, 20240102));
    EXPECT_EQ(t.price, 470.05);
    const auto oi = s->next_as<data::OpenInterest>();
    EXPECT_EQ(*oi.contract, opt);
    EXPECT_EQ(oi.open_interest, 12345);
    const auto bar = s->next_as<data::Ohlcvc>();
    EXPECT_EQ(std::tie(bar.open, bar.high, bar.low, bar.close), std::make_tuple(1.0, 4.0, -1.0, 2.0));
    EXPECT_EQ(bar.volume, 4294967295);
    EXPECT_EQ(bar.count, 7);
    // Against the quote baseline: bid 47002, ask 47010, bid size 10 >= ask size 5.
    const auto mv = s->next_as<data::MarketValue>();
    EXPECT_EQ(mv.ms_of_day, 34200005);
    EXPECT_EQ(mv.market_bid, 470.03);
    EXPECT_EQ(mv.market_ask, 470.09);
    EXPECT_EQ(mv.market_price, 470.06);
    const auto imv = s->next_as<data::IndexMarketValue>();
    EXPECT_EQ(*imv.contract, spx);
    EXPECT_EQ(imv.market_price, 47000.12);
    EXPECT_EQ(imv.date, 20240102);
    EXPECT_EQ(s->next_as<control::Disconnected>().reason, kvbe::RemoveReason::InvalidCredentials);

    EXPECT_TRUE(peer->wait("frames", 4));
    const auto frames = peer->frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2]["contract"]["symbol"], "SPX");
    EXPECT_EQ(frames[3]["contract"]["strike_thousandths"], 472500);
    EXPECT_EQ(frames[3]["contract"]["is_call"], false);
}

TEST(KestaPeerWire, FramesWrittenWithoutFlushLeaveInOneBurstPerFlush) {
    auto peer = KestaPeer::start();
    ASSERT_TRUE(peer);
    json quiet = json::array();
    for (int i = 0; i < 120; ++i) quiet.push_back({{"answer", false}});
    peer->subscribe_answers(quiet);
    auto s = connect(*peer);
    ASSERT_TRUE(s);
    std::vector<StreamControl> kept;
    ASSERT_TRUE(log_in(*s, auth::Credentials("me@example.com", "pw"), kept));
    const auto spy = protocol::Contract::stock("SPY");
    for (std::int32_t id = 1; id <= 120; ++id) {
        ASSERT_TRUE(write_raw_frame_no_flush(*s->conn.stream, 21, *protocol::build_subscribe_payload(id, spy)));
        if (id % 50 == 0 || id == 120) {
            ASSERT_TRUE(s->conn.stream->flush());
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    ASSERT_TRUE(peer->wait("frames", 121));
    auto frames = peer->frames(1);
    frames.erase(frames.begin());  // the credentials
    ASSERT_EQ(frames.size(), 120u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["req_id"], i + 1);
    EXPECT_EQ(KestaPeer::bursts(frames, 30), (std::vector<int>{50, 50, 20}));
}

TEST(KestaPeerWire, TheIoThreadPublishesTheSessionIntoTheRingInOrderUntilShutdown) {
    auto peer = KestaPeer::start();
    ASSERT_TRUE(peer);
    peer->login(json::array({{{"accept", true}, {"permissions", "p"}, {"before", json::array({{{"msg", "connected"}}})}}}));
    auto s = connect(*peer);
    ASSERT_TRUE(s);
    std::vector<StreamControl> kept;
    auto login = log_in(*s, auth::Credentials("me@example.com", "pw"), kept);
    ASSERT_TRUE(login && std::holds_alternative<LoginOutcome::Success>(login->v));
    ASSERT_TRUE(s->conn.stream->set_read_timeout(Duration::from_millis(25)));

    auto cursors = std::make_shared<RingCursors>();
    auto shared = std::make_shared<IoShared>();
    shared->authenticated = true;
    auto [producer, poller] =
        build_poller_producer<RingEvent>(1024, cursors, std::shared_ptr<std::atomic<std::uint64_t>>(shared, &shared->dropped));
    RingDrain<RingEvent> drain(std::move(poller), cursors, std::shared_ptr<std::atomic<bool>>(shared, &shared->terminal),
                               std::make_shared<std::atomic<std::uint64_t>>(0), DrainSettings{});
    auto [queue, sender] = IoCommandQueue::create(16384, Duration::from_secs(5));
    IoLoopContext context;
    context.stream = std::move(s->conn.stream);
    context.commands = queue;
    context.publisher = make_ring_publisher(std::move(producer));
    context.login_permissions = "p";
    context.prelogin_frames = std::move(kept);
    context.shared = shared;
    std::thread io([c = std::move(context)]() mutable { io_loop(std::move(c)); });

    ASSERT_TRUE(sender.try_send(io_command::WriteFrame{21, *protocol::build_subscribe_payload(1, protocol::Contract::stock("SPY"))}));
    ASSERT_TRUE(peer->wait("frames", 2));
    json quotes = json::array();
    constexpr int kQuotes = 300;
    for (int i = 0; i < kQuotes; ++i)
        quotes.push_back({{"msg", "quote"}, {"id", 1}, {"ms_of_day", 1000 + i}, {"bid", 100 + i}, {"ask", 200 + i},
                          {"price_type", 10}, {"date", 20240102}, {"full", i == 0}});
    ASSERT_EQ(peer->send(quotes), 1);

    std::vector<std::size_t> controls;
    std::vector<double> bids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    DrainOutcome outcome = DrainOutcome::Drained;
    bool asked_to_stop = false;
    while (outcome == DrainOutcome::Drained || outcome == DrainOutcome::Busy) {
        outcome = drain.drain_step([&](const RingEvent& e) {
            if (const auto* c = std::get_if<StreamControl>(&e.v)) controls.push_back(c->v.index());
            if (const auto* d = std::get_if<StreamData>(&e.v)) bids.push_back(std::get<data::Quote>(d->v).bid);
        }).first;
        if (!asked_to_stop && (bids.size() == kQuotes || std::chrono::steady_clock::now() > deadline)) {
            asked_to_stop = true;
            ASSERT_TRUE(sender.try_send(io_command::Shutdown{}));
        }
    }
    io.join();
    EXPECT_EQ(outcome, DrainOutcome::Ended);
    // Connected (kept by the login), LoginSuccess, ContractAssigned, ReqResponse.
    EXPECT_EQ(controls, (std::vector<std::size_t>{12, 0, 1, 2}));
    ASSERT_EQ(bids.size(), static_cast<std::size_t>(kQuotes));
    for (int i = 0; i < kQuotes; ++i) EXPECT_EQ(bids[static_cast<std::size_t>(i)], 100.0 + i);
    EXPECT_EQ(shared->dropped.load(), 0u);
    ASSERT_TRUE(peer->wait("frames", 3));
    EXPECT_EQ(peer->frames(1).back()["name"], "Stop");
}

}  // namespace
}  // namespace corvexa::kesta
