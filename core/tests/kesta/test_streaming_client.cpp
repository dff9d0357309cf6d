// The streaming client against the local peer: build checks, login, subscription
// requests and their checks, events through the ring, reconnects with replay, giving up,
// a slow consumer, shutdown and release from the draining thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "corvexa/client/live_session.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/kesta_peer.hpp"
#include "support/own_process.hpp"
#include "util/async_test_support.hpp"

namespace corvexa::kesta {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using PContract = protocol::Contract;
using protocol::FullSubscription;
using protocol::FullSubscriptionKind;
using PKind = protocol::SubscriptionKind;
using test_support::KestaPeer;

constexpr std::array<std::string_view, 16> kControlNames = {
    "LoginSuccess", "ContractAssigned", "ReqResponse", "MarketOpen", "MarketClose", "ServerError",
    "Disconnected", "Reconnecting", "Reconnected", "ReconnectsExhausted", "ParseError", "UnknownFrame",
    "Connected", "Ping", "ReconnectedServer", "Restart"};

std::string describe(const RingEvent& e) {
    if (const auto* d = std::get_if<StreamData>(&e.v)) return "Data " + d->contract()->display();
    const auto& c = std::get<StreamControl>(e.v);
    std::string name(kControlNames[c.v.index()]);
    if (const auto* x = std::get_if<control::Disconnected>(&c.v)) name += fmt::format(" {}", kvbe::debug_name(x->reason));
    if (const auto* x = std::get_if<control::Reconnecting>(&c.v))
        name += fmt::format(" {} {}", kvbe::debug_name(x->reason), x->attempt);
    if (const auto* x = std::get_if<control::ReconnectsExhausted>(&c.v))
        name += fmt::format(" {} {}", kvbe::debug_name(x->reason), x->attempts);
    return name;
}

// A client session against one peer, and the events drained from its ring so far.
struct Harness {
    std::unique_ptr<KestaPeer> peer = KestaPeer::start();
    auth::Credentials credentials{"me@example.com", "pw"};
    config::StreamingConfig streaming;
    config::ReconnectConfig reconnect;
    std::shared_ptr<StreamingClient> client;
    std::vector<std::string> events;

    Harness() {
        streaming.ring_size = 1024;
        streaming.timeout_ms = 5000;
        streaming.connect_timeout_ms = 2000;
        streaming.ping_interval_ms = 100000;
        if (peer) {
            streaming.hosts = {{"localhost", peer->port()}};
            streaming.pin_sha256 = peer->pin();
        }
        streaming.allowed_hosts = {"localhost"};
        reconnect.jitter = backoff::JitterMode::None;
        reconnect.wait_ms = 5;
        reconnect.wait_max_ms = 20;
        reconnect.replay_pace_ms = 0;
    }

    // The test thread drained the ring, so releasing the client there hands the joins of
    // its io and ping threads to a detached helper. Wait for them, so no thread of this
    // session is still running (a paced replay may be sleeping) when the test ends.
    ~Harness() {
        if (!client) return;
        const auto joined = client->joined_flag();
        client.reset();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (joined && !joined->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(!joined || joined->load()) << "the client's threads outlived the test";
    }

    std::expected<std::shared_ptr<StreamingClient>, StreamError> build() {
        return StreamingClientBuilder::from_config(credentials, streaming, reconnect).build(util::Stop::never());
    }
    void start() {
        ASSERT_TRUE(peer);
        auto built = build();
        ASSERT_TRUE(built) << built.error().message;
        client = *built;
    }

    // Drains until `done` holds for the events so far, the stream ends or 10 s pass.
    DrainOutcome drain_until(const std::function<bool(const std::vector<std::string>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done(events) && std::chrono::steady_clock::now() < deadline) {
            auto [outcome, n] = client->drain_step([&](const RingEvent& e) { events.push_back(describe(e)); });
            if (outcome == DrainOutcome::Ended || outcome == DrainOutcome::Terminal) return outcome;
            if (n == 0) std::this_thread::sleep_for(1ms);
        }
        return DrainOutcome::Drained;
    }
    DrainOutcome drain_until_seen(const std::string& what) {
        return drain_until([&](const auto& ev) { return std::find(ev.begin(), ev.end(), what) != ev.end(); });
    }
    DrainOutcome drain_to_end() {
        return drain_until([](const auto&) { return false; });
    }
};

std::vector<std::string> controls_only(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (!e.starts_with("Data") && e != "ContractAssigned" && e != "ReqResponse") out.push_back(e);
    return out;
}

const Error::Config& config_error(const Error& e) {
    static const Error::Config none{};
    const auto* c = std::get_if<Error::Config>(&e.v);
    EXPECT_NE(c, nullptr) << e.display();
    return c ? *c : none;
}

}  // namespace

TEST(KestaStreamingClient, BuildRangeChecksComeFirstAndNameTheField) {
    const auth::Credentials credentials("me@example.com", "pw");
    config::StreamingConfig streaming = config::StreamingConfig::production_defaults();
    const test_support::RefusedPort nobody;  // the checks must fail before any connect
    streaming.hosts = {{"127.0.0.1", nobody.port()}};
    const config::ReconnectConfig reconnect;
    struct Case {
        std::function<void(StreamingClientBuilder&)> set;
        std::string field;  // empty: the checks pass and the connect fails
    };
    const Case cases[] = {
        {[](auto& b) { b.read_timeout_ms = 99; }, "kesta.read_timeout_ms"},
        {[](auto& b) { b.read_timeout_ms = 100; }, ""},
        {[](auto& b) { b.connect_timeout_ms = 60001; }, "kesta.connect_timeout_ms"},
        {[](auto& b) { b.ping_interval_ms = 99; }, "kesta.ping_interval_ms"},
        {[](auto& b) { b.io_read_slice_ms = 501; }, "kesta.io_read_slice_ms"},
        {[](auto& b) { b.keepalive_idle_secs = 0; }, "kesta.keepalive_idle_secs"},
        {[](auto& b) { b.keepalive_interval_secs = 76; }, "kesta.keepalive_interval_secs"},
        {[](auto& b) { b.keepalive_retries = 11; }, "kesta.keepalive_retries"},
        {[](auto& b) { b.park_interval = Duration::from_micros(49); }, "kesta.park_interval_us"},
        {[](auto& b) { b.park_interval = Duration::from_micros(50); }, ""},
    };
    for (const auto& c : cases) {
        auto b = StreamingClientBuilder::from_config(credentials, streaming, reconnect);
        b.connect_timeout_ms = 1000;
        c.set(b);
        auto built = std::move(b).build(util::Stop::never());
        ASSERT_FALSE(built);
        if (c.field.empty()) {
            EXPECT_NE(built.error().kind, StreamError::Kind::Config) << built.error().message;
        } else {
            EXPECT_EQ(built.error().kind, StreamError::Kind::Config) << c.field;
            EXPECT_NE(built.error().message.find(c.field), std::string::npos) << built.error().message;
        }
    }
    auto b = StreamingClientBuilder::from_config(credentials, streaming, reconnect);
    b.read_timeout_ms = 99;
    auto built = std::move(b).build(util::Stop::never());
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message.find("100"), std::string::npos);
    EXPECT_NE(built.error().message.find("60000"), std::string::npos);

    // A ring size that is not a power of two is refused before any connection is tried.
    log::Capture capture;
    auto odd = StreamingClientBuilder::from_config(credentials, streaming, reconnect);
    odd.ring_size = 1000;
    auto refused = std::move(odd).build(util::Stop::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StreamError::Kind::Config);
    EXPECT_NE(refused.error().message.find("kesta.ring_size"), std::string::npos);
    EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::connection"), 0u);
}

TEST(KestaStreamingClient, LoginRejectionsBecomeTheirErrors) {
    Harness h;
    ASSERT_TRUE(h.peer);
    h.peer->login(json::array({{{"reject", 0}}, {{"reject", 12}}, {{"reject", 6}}}));
    auto bad = h.build();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StreamError::Kind::LoginRejected);
    EXPECT_EQ(bad.error().message, "KESTA server rejected login: InvalidCredentials");
    auto limited = h.build();
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, StreamError::Kind::TooManyRequests);
    EXPECT_EQ(limited.error().message, "server rejected login: TooManyRequests");
    auto other = h.build();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, StreamError::Kind::Disconnected);
    EXPECT_EQ(other.error().message, "server rejected login: AccountAlreadyConnected");
}

TEST(KestaStreamingClient, SubscribesEveryKindAndDeliversThePeersTicks) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    EXPECT_TRUE(h.client->is_authenticated());
    EXPECT_EQ(h.client->last_connected_addr(), fmt::format("localhost:{}", h.peer->port()));
    // Counted from the login, before any event.
    const auto since = h.client->millis_since_last_event();
    ASSERT_TRUE(since);
    EXPECT_LT(*since, 5000u);

    const auto spy = PContract::stock("SPY");
    const auto spx = PContract::index("SPX");
    const auto opt = *PContract::option("SPY", "20250117", "450.5", "C");
    const std::vector<protocol::Subscription> subs = {
        protocol::quote(spy), protocol::trade(spy), protocol::market_value(spy),
        protocol::trade(spx), protocol::market_value(spx),
        protocol::quote(opt), protocol::trade(opt), protocol::open_interest(opt), protocol::market_value(opt),
        FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock},
        FullSubscription{FullSubscriptionKind::OpenInterest, kvbe::SecType::Option},
    };
    for (const auto& s : subs) ASSERT_TRUE(h.client->subscribe(s, corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 12));
    const auto frames = h.peer->frames();
    std::vector<int> codes;
    for (std::size_t i = 1; i < frames.size(); ++i) codes.push_back(frames[i]["code"].get<int>());
    EXPECT_EQ(codes, (std::vector<int>{21, 22, 25, 22, 25, 21, 22, 23, 25, 22, 23}));
    EXPECT_EQ(frames[1]["req_id"], 1);  // the first request id of a client
    EXPECT_EQ(frames[10]["payload_hex"], "0000000a00");
    EXPECT_EQ(frames[11]["payload_hex"], "0000000b01");
    EXPECT_EQ(h.client->active_subscriptions().size(), 9u);
    EXPECT_EQ(h.client->active_full_subscriptions(),
              (std::vector<std::pair<PKind, kvbe::SecType>>{{PKind::Trade, kvbe::SecType::Stock},
                                                            {PKind::OpenInterest, kvbe::SecType::Option}}));

    // The peer numbers contracts in the order it first saw them: SPY stock is 1.
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "quote"}, {"id", 1}, {"bid", 101}, {"ask", 102}, {"price_type", 10},
                                          {"date", 20250117}, {"full", true}},
                                         {{"msg", "trade"}, {"id", 1}, {"price", 103}, {"size", 7}, {"price_type", 10},
                                          {"date", 20250117}, {"full", true}}})),
              1);
    std::vector<double> values;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (values.size() < 3 && std::chrono::steady_clock::now() < deadline) {  // bid, ask, price
        h.client->drain_step([&](const RingEvent& e) {
            const auto* d = std::get_if<StreamData>(&e.v);
            if (!d) return;
            if (const auto* q = std::get_if<data::Quote>(&d->v)) values.push_back(q->bid), values.push_back(q->ask);
            if (const auto* t = std::get_if<data::Trade>(&d->v)) values.push_back(t->price);
        });
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(values, (std::vector<double>{101, 102, 103}));

    // One unsubscribe ends a subscription, whatever its count; unsubscribe codes are 51..54.
    ASSERT_TRUE(h.client->unsubscribe(protocol::quote(spy), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->unsubscribe(FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock}, corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 14));
    const auto after = h.peer->frames();
    EXPECT_EQ(after[12]["code"], 51);
    EXPECT_EQ(after[13]["code"], 52);
    EXPECT_EQ(h.client->active_subscriptions().size(), 8u);
    EXPECT_EQ(h.client->active_full_subscriptions().size(), 1u);
}

TEST(KestaStreamingClient, RequestsTheFeedCannotServeAreRefusedWithTheirExplanations) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    const auto spx = PContract::index("SPX");
    auto quote_index = h.client->subscribe(protocol::quote(spx), corvexa::util::Stop::never());
    ASSERT_FALSE(quote_index);
    const auto& qi = config_error(quote_index.error());
    EXPECT_EQ(qi.message, "unsupported per-contract subscription");
    const auto& qi_kind = std::get<ConfigErrorKind::InvalidValue>(qi.kind.v);
    EXPECT_EQ(qi_kind.field, "Subscription::contract");
    EXPECT_EQ(qi_kind.message,
              "Index contracts have no Quote stream upstream; the server accepts the subscribe and then never sends a "
              "tick. Index publishes trade and market_value.");

    auto oi_stock = h.client->subscribe(protocol::open_interest(PContract::stock("SPY")), corvexa::util::Stop::never());
    ASSERT_FALSE(oi_stock);
    EXPECT_TRUE(std::get<ConfigErrorKind::InvalidValue>(config_error(oi_stock.error()).kind.v)
                    .message.ends_with("Stock publishes quote, trade and market_value."));

    struct FullCase {
        FullSubscriptionKind kind;
        kvbe::SecType sec;
        bool unsubscribe;
        std::string ends_with;  // empty: accepted
    };
    const FullCase full[] = {
        {FullSubscriptionKind::Trades, kvbe::SecType::Index, false,
         "Full-stream Trades is published for Stock and Option; subscribe per-contract instead (for example "
         "Contract::index(\"VIX\").trade())."},
        {FullSubscriptionKind::Trades, kvbe::SecType::Rate, false, "subscribe per-contract instead (for example "
                                                                   "Contract::index(\"VIX\").trade())."},
        {FullSubscriptionKind::OpenInterest, kvbe::SecType::Stock, false, "Open interest is published only for options."},
        {FullSubscriptionKind::Trades, kvbe::SecType::Unknown, true,
         "so there is no full-stream Trades broadcast to subscribe to or unsubscribe from."},
        {FullSubscriptionKind::Trades, kvbe::SecType::Index, true, ""},
        {FullSubscriptionKind::Trades, kvbe::SecType::Option, false, ""},
    };
    for (const auto& c : full) {
        auto r = c.unsubscribe ? h.client->unsubscribe(FullSubscription{c.kind, c.sec}, corvexa::util::Stop::never())
                               : h.client->subscribe(FullSubscription{c.kind, c.sec}, corvexa::util::Stop::never());
        if (c.ends_with.empty()) {
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        const auto& e = config_error(r.error());
        EXPECT_EQ(e.message, "unsupported full-stream subscription");
        EXPECT_EQ(std::get<ConfigErrorKind::InvalidValue>(e.kind.v).field, "Subscription::full");
        EXPECT_TRUE(std::get<ConfigErrorKind::InvalidValue>(e.kind.v).message.ends_with(c.ends_with))
            << std::get<ConfigErrorKind::InvalidValue>(e.kind.v).message;
    }

    // Unsubscribing a pair that cannot be subscribed is still sent.
    EXPECT_TRUE(h.client->unsubscribe(protocol::quote(spx), corvexa::util::Stop::never()));

    // Root lengths: 16 bytes pass, 17 fail naming the length, none is missing.
    EXPECT_TRUE(h.client->subscribe(protocol::trade(PContract::stock(std::string(16, 'A'))), corvexa::util::Stop::never()));
    auto long_root = h.client->subscribe(protocol::trade(PContract::stock(std::string(17, 'A'))), corvexa::util::Stop::never());
    ASSERT_FALSE(long_root);
    EXPECT_EQ(std::get<ConfigErrorKind::InvalidValue>(config_error(long_root.error()).kind.v).message,
              "contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)");
    auto empty_root = h.client->subscribe(protocol::trade(PContract::stock("")), corvexa::util::Stop::never());
    ASSERT_FALSE(empty_root);
    EXPECT_TRUE(std::holds_alternative<ConfigErrorKind::MissingField>(config_error(empty_root.error()).kind.v));
    EXPECT_EQ(h.client->active_subscriptions().size(), 1u);
}

TEST(KestaStreamingClient, ShutdownRefusesRequestsEmptiesTheListsAndHappensOnce) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock}, corvexa::util::Stop::never()));
    h.client->shutdown();
    EXPECT_FALSE(h.client->is_authenticated());
    EXPECT_TRUE(h.client->active_subscriptions().empty());
    EXPECT_TRUE(h.client->active_full_subscriptions().empty());
    for (const protocol::Subscription& s :
         {protocol::Subscription(protocol::quote(PContract::stock("SPY"))),
          protocol::Subscription(FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock})}) {
        auto r = h.client->subscribe(s, corvexa::util::Stop::never());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "stream error (Disconnected): client is shut down");
    }
    log::Capture capture;
    h.client->shutdown();
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(h.drain_to_end(), DrainOutcome::Ended);
    EXPECT_TRUE(h.peer->wait("closed", 1));
}

// A face tells a call refused by a session that a reconnect replaced to wait for that
// reconnect: by the refusal's kind, so that the texts can change and the telling stays;
// once a stop has ended that reconnect, the refusals are the session's own again.
TEST(KestaStreamingClient, EachEndingRefusalOfAReplacedSessionIsToldAsTheReconnectsByItsKind) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    h.client->shutdown();
    auto shut = h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never());
    ASSERT_FALSE(shut);
    const std::string reconnecting = fmt::format("stream error (Disconnected): {}", client::kReconnecting);
    EXPECT_EQ(client::session_refusal(*h.client, shut.error()).display(),
              "stream error (Disconnected): client is shut down");  // not replaced: its own end
    std::stop_source reconnects_stop;
    h.client->mark_replaced(reconnects_stop.get_token());
    EXPECT_EQ(client::session_refusal(*h.client, shut.error()).display(), reconnecting);
    const std::pair<SessionRefusal, std::string_view> kinds[] = {
        {SessionRefusal::ShutDown, "client is shut down"},
        {SessionRefusal::IoThreadExited, "I/O thread has exited"},
        {SessionRefusal::NotAuthenticated, "not authenticated"},
    };
    for (const auto& [kind, text] : kinds) {
        const Error refused = session_refused(kind);
        EXPECT_EQ(refused.display(), fmt::format("stream error (Disconnected): {}", text));
        EXPECT_EQ(client::session_refusal(*h.client, refused).display(), reconnecting) << text;
        // The same words without the kind are some other refusal, passed on as it is.
        const Error worded = Error::stream(StreamErrorKind::Disconnected, std::string(text));
        EXPECT_EQ(client::session_refusal(*h.client, worded).display(), refused.display()) << text;
    }
    // A stalled server's refusal is the caller's to act on, replaced session or not.
    const Error stalled = queue_stalled(Duration::from_millis(5000));
    EXPECT_EQ(client::session_refusal(*h.client, stalled).display(), stalled.display());
    // A stop ended the reconnect: the session no longer refuses as that reconnect's.
    reconnects_stop.request_stop();
    EXPECT_FALSE(h.client->replaced());
    for (const auto& [kind, text] : kinds)
        EXPECT_EQ(client::session_refusal(*h.client, session_refused(kind)).display(),
                  fmt::format("stream error (Disconnected): {}", text));
}

TEST(KestaStreamingClient, AStopDuringABackToBackTickFloodAlwaysReachesThePeer) {
    // The io loop is busy reading the flood when the stop comes, so it may see the
    // shutdown flag before the Shutdown command; the STOP frame must leave either way. The
    // flood also leaves unread bytes at the client when it closes: a close that answers
    // them with a reset would destroy the STOP before the peer, busy writing, has read it.
    constexpr int kSessions = 60, kStopAfter = 300;
    Harness h;
    ASSERT_TRUE(h.peer);
    h.streaming.hosts = {{"127.0.0.1", h.peer->port()}};
    h.streaming.allowed_hosts = {"127.0.0.1"};
    const json flood = json::array({{{"action", "flood"},
                                     {"item", {{"msg", "trade"}, {"id", 1}, {"price", 100}, {"size", 1},
                                               {"price_type", 10}, {"date", 20250117}, {"full", true}}}}});
    int missing = 0;
    for (int session = 1; session <= kSessions; ++session) {
        SCOPED_TRACE(session);
        h.peer->subscribe_answers(json::array({{{"code", 0}, {"contract_id", 1}, {"after", flood}}}));
        h.start();
        ASSERT_TRUE(h.client);
        ASSERT_TRUE(h.client->subscribe(protocol::trade(PContract::stock("SPY")), corvexa::util::Stop::never()));
        int data = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (data < kStopAfter && std::chrono::steady_clock::now() < deadline) {
            auto [outcome, n] = h.client->drain_step([&](const RingEvent& e) { data += std::holds_alternative<StreamData>(e.v); });
            ASSERT_NE(outcome, DrainOutcome::Ended);
            if (n == 0) std::this_thread::sleep_for(100us);
        }
        ASSERT_GE(data, kStopAfter);
        h.client->shutdown();
        ASSERT_TRUE(h.peer->wait("closed", session));
        bool stopped = false;
        for (const auto& f : h.peer->frames(session)) stopped = stopped || f["code"] == 32;
        missing += !stopped;
        const auto joined = h.client->joined_flag();
        h.client.reset();
        while (!joined->load()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(missing, 0) << "sessions whose STOP the peer never read";
}

TEST(KestaStreamingClient, ADropReconnectsAndReplaysEverySubscriptionOnceInPacedBursts) {
    Harness h;
    h.reconnect.replay_pace_ms = 100;
    h.reconnect.replay_burst_size = 50;
    h.start();
    ASSERT_TRUE(h.client);
    constexpr int kContracts = 118;
    for (int i = 0; i < kContracts; ++i)
        ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock(fmt::format("S{}", i))), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("S0")), corvexa::util::Stop::never()));  // counted twice
    ASSERT_TRUE(h.client->subscribe(FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock}, corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(FullSubscription{FullSubscriptionKind::OpenInterest, kvbe::SecType::Option}, corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 1 + kContracts + 3));
    h.drain_until([&](const auto& ev) { return std::count(ev.begin(), ev.end(), "ReqResponse") == kContracts + 3; });

    ASSERT_EQ(h.peer->send(json::array({{{"msg", "disconnected"}, {"reason", 4}}})), 1);
    h.drain_until_seen("Reconnected");
    EXPECT_EQ(controls_only(h.events),
              (std::vector<std::string>{"LoginSuccess", "Disconnected TimedOut", "Reconnecting TimedOut 1",
                                        "LoginSuccess", "Reconnected"}));
    EXPECT_TRUE(h.client->is_authenticated());

    // Connection 2 carries the login, then one subscribe per entry: 120 frames in bursts of 50.
    ASSERT_TRUE(h.peer->wait("frames", 1 + kContracts + 3 + 1 + kContracts + 2));
    std::vector<json> replayed;
    for (const auto& f : h.peer->frames(2))
        if (f["code"] >= 21 && f["code"] <= 25) replayed.push_back(f);
    ASSERT_EQ(replayed.size(), static_cast<std::size_t>(kContracts + 2));
    EXPECT_EQ(KestaPeer::bursts(replayed, 40), (std::vector<int>{50, 50, 20}));
    EXPECT_EQ(replayed.back()["code"], 23);
    // Every id is new, and the counts are back to one.
    EXPECT_GT(replayed.front()["req_id"].get<int>(), kContracts + 3);
    ASSERT_TRUE(h.client->unsubscribe(protocol::quote(PContract::stock("S0")), corvexa::util::Stop::never()));
    EXPECT_EQ(h.client->active_subscriptions().size(), static_cast<std::size_t>(kContracts - 1));
}

TEST(KestaStreamingClient, AServerRefusalBeforeTheDropIsNotReplayed) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    h.peer->subscribe_answers(json::array({{{"code", 3}}}));
    ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("AAA")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("BBB")), corvexa::util::Stop::never()));
    h.drain_until([](const auto& ev) { return std::count(ev.begin(), ev.end(), "ReqResponse") == 2; });
    EXPECT_EQ(h.client->active_subscriptions().size(), 1u);
    ASSERT_EQ(h.peer->send(json::array({{{"action", "close"}}})), 1);
    h.drain_until_seen("Reconnected");
    ASSERT_TRUE(h.peer->wait("frames", 5));
    const auto replayed = h.peer->frames(2);
    ASSERT_EQ(replayed.size(), 2u);
    EXPECT_EQ(replayed[1]["contract"]["symbol"], "BBB");
}

TEST(KestaStreamingClient, ASubscriptionCountedThriceIsReplayedOnceWithCountOne) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("AAA")), corvexa::util::Stop::never()));
    h.drain_until([](const auto& ev) { return std::count(ev.begin(), ev.end(), "ReqResponse") == 3; });
    // The replayed request is refused: one count taken back must end the subscription.
    h.peer->subscribe_answers(json::array({{{"code", 1}}}));
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "disconnected"}, {"reason", 4}}})), 1);
    h.drain_until([](const auto& ev) { return std::count(ev.begin(), ev.end(), "ReqResponse") == 4; });
    EXPECT_EQ(h.peer->frames(2).size(), 2u);  // the login and one subscribe
    EXPECT_TRUE(h.client->active_subscriptions().empty());
}

struct GiveUpCase {
    std::string name;
    std::function<void(Harness&)> setup;
    json disconnect;
    std::vector<std::string> expected;
};

TEST(KestaStreamingClient, PermanentReasonsManualPolicyAndExhaustedBudgetsEndTheSession) {
    const GiveUpCase cases[] = {
        {"permanent disconnect", [](Harness&) {}, {{"msg", "disconnected"}, {"reason", 6}},
         {"LoginSuccess", "Disconnected AccountAlreadyConnected", "ReconnectsExhausted AccountAlreadyConnected 0"}},
        {"manual policy", [](Harness& h) { h.reconnect.policy = config::ReconnectPolicy::manual(); },
         {{"msg", "disconnected"}, {"reason", 4}},
         {"LoginSuccess", "Disconnected TimedOut", "ReconnectsExhausted TimedOut 0"}},
        {"budget of two",
         [](Harness& h) {
             h.reconnect.policy.auto_limits()->max_attempts = 2;
             h.peer->login(json::array({{{"accept", true}}, {{"reject", 3}}, {{"reject", 3}}}));
         },
         {{"msg", "disconnected"}, {"reason", 4}},
         {"LoginSuccess", "Disconnected TimedOut", "Reconnecting TimedOut 1", "Reconnecting GeneralValidationError 2",
          "ReconnectsExhausted GeneralValidationError 2"}},
        {"permanent rejection on reconnect",
         [](Harness& h) { h.peer->login(json::array({{{"accept", true}}, {{"reject", 0}}})); },
         {{"msg", "disconnected"}, {"reason", 4}},
         {"LoginSuccess", "Disconnected TimedOut", "Reconnecting TimedOut 1", "Disconnected InvalidCredentials",
          "ReconnectsExhausted InvalidCredentials 1"}},
        {"custom policy declining",
         [](Harness& h) {
             h.reconnect.policy = config::ReconnectPolicy::custom([](kvbe::RemoveReason, std::uint32_t) {
                 return std::optional<Duration>();
             });
         },
         {{"msg", "disconnected"}, {"reason", 4}},
         {"LoginSuccess", "Disconnected TimedOut", "ReconnectsExhausted TimedOut 0"}},
        {"custom policy failing",
         [](Harness& h) {
             h.reconnect.policy = config::ReconnectPolicy::custom(
                 [](kvbe::RemoveReason, std::uint32_t) -> std::optional<Duration> { throw std::runtime_error("no"); });
         },
         {{"msg", "disconnected"}, {"reason", 4}},
         {"LoginSuccess", "Disconnected TimedOut", "ReconnectsExhausted TimedOut 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        ASSERT_TRUE(h.peer);
        c.setup(h);
        h.start();
        ASSERT_TRUE(h.client);
        ASSERT_EQ(h.peer->send(json::array({c.disconnect})), 1);
        EXPECT_EQ(h.drain_to_end(), DrainOutcome::Ended);
        EXPECT_EQ(h.events, c.expected);
        EXPECT_TRUE(h.client->is_exhausted());
        EXPECT_FALSE(h.client->is_authenticated());
        // A request is told the end and its reason, not "not authenticated" (a login in
        // progress) nor, after the server's end, "client is shut down".
        const auto& last = c.expected.back();
        const auto fields = last.substr(last.find(' ') + 1);
        const auto reason = fields.substr(0, fields.find(' '));
        const auto attempts = fields.substr(fields.find(' ') + 1);
        auto refused = h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  fmt::format("stream error (Disconnected): the session stopped reconnecting after {} attempt{} "
                              "(ReconnectsExhausted: {}); call reconnect() to log in again with the same callback "
                              "and subscriptions, or start_streaming() to begin afresh with none",
                              attempts, attempts == "1" ? "" : "s", reason));
        EXPECT_EQ(refused.error().get_if<Error::Stream>()->refusal, SessionRefusal::Exhausted);
        // The user's own stop is still a shut-down client.
        h.client->shutdown();
        auto stopped = h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().display(), "stream error (Disconnected): client is shut down");
        auto r = h.client->send_cmd(io_command::WriteFrame{10, {0}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "stream error (Disconnected): I/O thread has exited");
    }
}

TEST(KestaStreamingClient, AServerWhoseCertificateThePinRefusesEndsReconnectingAtOnce) {
    Harness h;
    ASSERT_TRUE(h.peer);
    auto impostor = KestaPeer::start();  // its own key: the pin refuses it
    ASSERT_TRUE(impostor);
    h.streaming.hosts = {{"localhost", h.peer->port()}, {"localhost", impostor->port()}};
    h.peer->login(json::array({{{"accept", true}}, {{"refuse", true}}}));
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "disconnected"}, {"reason", 4}}})), 1);
    EXPECT_EQ(h.drain_to_end(), DrainOutcome::Ended);
    EXPECT_EQ(h.events, (std::vector<std::string>{"LoginSuccess", "Disconnected TimedOut", "Reconnecting TimedOut 1",
                                                  "ReconnectsExhausted TimedOut 1"}));
    EXPECT_TRUE(h.client->is_exhausted());
    EXPECT_EQ(impostor->state()["logins"].size(), 0u);
}

TEST(KestaStreamingClient, ACustomPolicyChoosesTheDelayAndSeesTheAttemptNumber) {
    Harness h;
    ASSERT_TRUE(h.peer);
    auto calls = std::make_shared<std::vector<std::uint32_t>>();
    h.reconnect.policy = config::ReconnectPolicy::custom([calls](kvbe::RemoveReason, std::uint32_t attempt) {
        calls->push_back(attempt);
        return std::optional<Duration>(Duration::from_millis(1));
    });
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "disconnected"}, {"reason", 15}}})), 1);
    h.drain_until_seen("Reconnected");
    EXPECT_EQ(controls_only(h.events), (std::vector<std::string>{"LoginSuccess", "Disconnected ServerRestarting",
                                                                 "Reconnecting ServerRestarting 1", "LoginSuccess",
                                                                 "Reconnected"}));
    EXPECT_EQ(*calls, (std::vector<std::uint32_t>{1}));
}

TEST(KestaStreamingClient, ACustomPolicyWhoseThreadIsEndedInsideTheCallableLeavesTheProcessAndTheStopWhole) {
    // A finalising interpreter ends a thread that asks it for its lock this way, inside
    // the callable: the unwind passes the decision's handler, and the stop still ends the
    // session that waits for an answer that will never come.
    Harness h;
    ASSERT_TRUE(h.peer);
    auto asked = std::make_shared<std::atomic<bool>>(false);
    h.reconnect.policy =
        config::ReconnectPolicy::custom([asked](kvbe::RemoveReason, std::uint32_t) -> std::optional<Duration> {
            asked->store(true);
            pthread_exit(nullptr);
        });
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_EQ(h.peer->send(json::array({{{"action", "close"}}})), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!asked->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asked->load());
    h.drain_until_seen("Disconnected Unspecified");
    h.client->shutdown();
    EXPECT_EQ(h.drain_to_end(), DrainOutcome::Ended);
    EXPECT_EQ(controls_only(h.events), (std::vector<std::string>{"LoginSuccess", "Disconnected Unspecified"}));
}

TEST(KestaStreamingClient, ACommandQueueNobodyDrainsRefusesRequestsPastItsBoundButNotPingsOrTheStop) {
    Harness h;
    ASSERT_TRUE(h.peer);
    // The io thread waits 10 s before reconnecting and reads no commands meanwhile.
    h.reconnect.policy = config::ReconnectPolicy::custom(
        [](kvbe::RemoveReason, std::uint32_t) { return std::optional<Duration>(Duration::from_secs(10)); });
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "disconnected"}, {"reason", 4}}})), 1);
    h.drain_until_seen("Reconnecting TimedOut 1");
    auto refused = h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "stream error (Disconnected): not authenticated");
    // Requests one by one and joined in commands count alike.
    io_command::WriteFrames many;
    many.frames.assign(1000, io_command::WriteFrame{21, {0}});
    ASSERT_TRUE(h.client->send_cmd(std::move(many)));
    for (std::size_t i = 1000; i < kMaxQueuedRequests; ++i)
        ASSERT_TRUE(h.client->send_cmd(io_command::WriteFrame{21, {0}})) << i;
    for (IoCommand past : {IoCommand(io_command::WriteFrame{21, {0}}),
                           IoCommand(io_command::WriteFrames{{io_command::WriteFrame{21, {0}}}})}) {
        auto full = h.client->send_cmd(std::move(past));
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().display(),
                  "stream error (Disconnected): command queue full (16384 pending); the I/O thread is draining slower "
                  "than commands arrive — retry shortly");
    }
    // Pings have a bound of their own.
    for (std::size_t i = 0; i < IoCommandQueue::kMaxQueuedPings; ++i)
        ASSERT_TRUE(h.client->send_cmd(io_command::WriteFrame{10, {0}})) << i;
    EXPECT_FALSE(h.client->send_cmd(io_command::WriteFrame{10, {0}}));
    // A shutdown cuts the wait short.
    const auto start = std::chrono::steady_clock::now();
    h.client->shutdown();
    EXPECT_EQ(h.drain_to_end(), DrainOutcome::Ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(KestaStreamingClient, ASlowConsumerLosesEventsToAFullRingWhileTheIoThreadKeepsReading) {
    Harness h;
    h.streaming.ring_size = 64;
    h.start();
    ASSERT_TRUE(h.client);
    ASSERT_TRUE(h.client->subscribe(protocol::quote(PContract::stock("SPY")), corvexa::util::Stop::never()));
    json quotes = json::array();
    for (int i = 0; i < 300; ++i)
        quotes.push_back({{"msg", "quote"}, {"id", 1}, {"bid", i}, {"price_type", 10}, {"full", i == 0}});
    ASSERT_EQ(h.peer->send(quotes), 1);
    // Login, contract, answer and 300 quotes into 64 slots, nothing drained: all but the
    // reserved slots fill, the login first, and the rest is dropped.
    constexpr std::size_t kFilled = 64 - reserved_slots(64);
    constexpr std::uint64_t kDropped = 303 - kFilled;
    EXPECT_TRUE(util::testing::eventually([&] { return h.client->dropped_count() >= kDropped; }));
    EXPECT_EQ(h.client->dropped_count(), kDropped);
    EXPECT_EQ(h.client->ring_occupancy(), kFilled);
    h.drain_until([](const auto& ev) { return ev.size() >= kFilled; });
    EXPECT_EQ(h.events.size(), kFilled);
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "ping"}}})), 1);
    h.drain_until_seen("Ping");
    EXPECT_EQ(h.events.back(), "Ping");
}

TEST(KestaStreamingClient, ReleasingTheClientOnItsDrainingThreadDetachesTheJoins) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    auto joined = h.client->joined_flag();
    std::chrono::steady_clock::duration release_took{};
    std::thread drainer([client = std::move(h.client), &release_took]() mutable {
        client->drain_step([](const RingEvent&) {});
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        release_took = std::chrono::steady_clock::now() - start;
    });
    drainer.join();
    EXPECT_LT(release_took, 80ms);  // no wait for the io thread's read slice or the ping thread
    EXPECT_TRUE(util::testing::eventually([&] { return joined->load(); }));
}

// Drops the client it holds on the thread that logs the ping thread's last words: a log
// record handed to Python there may run a collection that frees the client.
class ReleaseOnPingExit final : public log::Subscriber {
public:
    explicit ReleaseOnPingExit(std::shared_ptr<StreamingClient> client) : client_(std::move(client)) {}
    bool enabled(log::Level, std::string_view target) const noexcept override {
        return target == "corvexa::kesta::io_loop::ping";
    }
    void on_event(const log::Event& event) noexcept override {
        if (event.message != "kesta-ping thread exiting") return;
        // Until the test has let go of its own reference, so that this one is the last.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!armed_.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::shared_ptr<StreamingClient> last;
        {
            std::lock_guard lk(mu_);
            last.swap(client_);
        }
        last.reset();  // the destructor runs here, on the ping thread
        released_.store(true);
    }
    void arm() noexcept { armed_.store(true); }
    bool released() const noexcept { return released_.load(); }

private:
    std::atomic<bool> armed_{false};
    std::mutex mu_;
    std::shared_ptr<StreamingClient> client_;
    std::atomic<bool> released_{false};
};

TEST(KestaStreamingClient, ReleasingTheClientOnItsPingThreadDetachesTheJoins) {
    if (corvexa::test_support::ran_in_own_process()) return;  // the global subscriber is set once a process
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    auto joined = h.client->joined_flag();
    std::shared_ptr<StreamingClient> client = std::move(h.client);
    auto hook = std::make_shared<ReleaseOnPingExit>(client);
    ASSERT_TRUE(log::set_global_subscriber(hook));
    client->shutdown();  // the ping thread wakes and logs as it ends; the hook holds it there
    client.reset();
    hook->arm();  // now the hook's reference is the last: the client is freed on the ping thread
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(hook->released() && joined->load()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(hook->released());
    EXPECT_TRUE(joined->load());
}

TEST(KestaStreamingClient, ReleasingTheClientElsewhereJoinsInline) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.client);
    auto joined = h.client->joined_flag();
    h.client.reset();
    EXPECT_TRUE(joined->load());
}

}  // namespace corvexa::kesta
