// The unified client's streaming side against the local peer: one session at a time, its
// dispatcher, teardown from any thread, carried counts, reconnect with restore.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "corvexa/client/client.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "kesta/kesta_peer.hpp"

namespace corvexa::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kesta::DrainOutcome;
using kesta::RingEvent;
using kesta::protocol::Contract;
using kesta::protocol::FullSubscription;
using kesta::protocol::FullSubscriptionKind;
using PKind = kesta::protocol::SubscriptionKind;
using test_support::KestaPeer;

kesta::DrainScope plain_scope() {
    return [](const kesta::DrainPass& pass) { return pass(); };
}

// Events the dispatcher delivered, readable from the test thread. A test declares it
// before its Harness: the dispatcher calls the handler until the Harness has ended the
// session, so a Seen destroyed first would be written to after its end.
struct Seen {
    std::mutex mu;
    std::vector<std::size_t> controls;  // variant index of each control event
    std::size_t data = 0;
    std::thread::id thread;

    kesta::RingHandler handler() {
        return [this](const RingEvent& e) {
            std::lock_guard lk(mu);
            thread = std::this_thread::get_id();
            if (const auto* c = std::get_if<kesta::StreamControl>(&e.v)) controls.push_back(c->v.index());
            else ++data;
        };
    }
    std::size_t count_control(std::size_t index) {
        std::lock_guard lk(mu);
        return static_cast<std::size_t>(std::count(controls.begin(), controls.end(), index));
    }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

constexpr std::size_t kLoginSuccess = 0, kReqResponse = 2;

struct Harness {
    std::unique_ptr<KestaPeer> peer = KestaPeer::start();
    std::unique_ptr<Client> client;

    explicit Harness(std::uint64_t replay_pace_ms = 0) {
        config::DirectConfig config = config::DirectConfig::production_defaults();
        config.streaming.ring_size = 1024;
        config.streaming.timeout_ms = 5000;
        config.streaming.ping_interval_ms = 100000;
        config.streaming.wait_mode = config::WaitMode::Park;
        config.streaming.hosts = {{"localhost", peer ? peer->port() : std::uint16_t{1}}};
        config.streaming.pin_sha256 = peer ? peer->pin() : std::string(64, '0');
        config.streaming.allowed_hosts = {"localhost"};
        config.reconnect.replay_pace_ms = replay_pace_ms;
        config.reconnect.replay_burst_size = 1;
        client = std::make_unique<Client>(nullptr, auth::Credentials("me@example.com", "pw"), std::move(config),
                                          orva::TierCodes{});
    }
    StreamSurface surface() { return StreamSurface(*client); }

    // The client's drop tears streaming down on a detached thread: wait until it and the
    // dispatcher have let go of the state, so no thread outlives the test.
    ~Harness() {
        std::weak_ptr<StreamingState> state = client ? client->streaming_state() : nullptr;
        client.reset();
        eventually([&] { return state.expired(); });
    }
};

// A handler held in the first data event it is handed until let_go() (or `hold` passes),
// counting those after it. A test declares it before its Harness: the dispatcher uses it
// until it is let go, also when a teardown has left that dispatcher detached.
struct HeldHandler {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> data{0};
    std::string thread_name;

    kesta::RingHandler handler(std::chrono::milliseconds hold) {
        return [this, hold](const RingEvent& e) {
            if (!std::holds_alternative<kesta::StreamData>(e.v)) return;
            std::unique_lock lk(mu);
            if (++data > 1) return;
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name = name;
            cv.wait_for(lk, hold, [&] { return released; });
        };
    }
    void let_go() {
        {
            std::lock_guard lk(mu);
            released = true;
        }
        cv.notify_all();
    }
};

// Subscribes, has the peer send three quotes and waits until `held` holds the first.
void hold_in_the_first_of_three_quotes(Harness& h, HeldHandler& held) {
    ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock("SPY")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 2));
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "quote"}, {"id", 1}, {"bid", 5}, {"full", true}},
                                        {{"msg", "quote"}, {"id", 1}, {"bid", 6}},
                                        {{"msg", "quote"}, {"id", 1}, {"bid", 7}}})),
              1);
    ASSERT_TRUE(eventually([&] { return held.data.load() == 1; }));
}

}  // namespace

TEST(ClientStreaming, StopsWithoutASessionOnlyStepTheGeneration) {
    Harness h;
    auto& state = *h.client->streaming_state();
    EXPECT_EQ(state.generation.load(), 0u);
    h.client->stop_streaming();
    EXPECT_EQ(state.generation.load(), 1u);
    EXPECT_EQ(state.load_slot()->state, StreamingSlot::State::Stopped);
    h.client->stop_streaming();
    EXPECT_EQ(state.generation.load(), 2u);
    EXPECT_FALSE(h.surface().is_streaming());
    EXPECT_EQ(h.surface().active_subscriptions().error().display(),
              "stream error (Disconnected): streaming not started -- call start_streaming() first");
    EXPECT_FALSE(h.client->subscribe(kesta::protocol::quote(Contract::stock("SPY")), corvexa::util::Stop::never()));
    // An extraction for an old generation tears nothing down.
    EXPECT_FALSE(state.take_session(0));
    EXPECT_TRUE(h.surface().await_drain(Duration::zero()));
    EXPECT_EQ(h.client->subscription_info(), (std::array<std::string, 4>{"Unknown", "Unknown", "Unknown", "Unknown"}));
}

TEST(ClientStreaming, OneSessionAtATimeDeliveredOnTheDispatcherThread) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    auto surface = h.surface();
    EXPECT_TRUE(surface.is_streaming());
    EXPECT_TRUE(surface.is_authenticated());
    EXPECT_EQ(surface.ring_capacity(), 1024u);
    EXPECT_EQ(surface.last_connected_addr(), fmt::format("localhost:{}", h.peer->port()));

    auto again = h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "stream error (ConnectionRefused): streaming already started");

    ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock("SPY")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 2));
    ASSERT_EQ(h.peer->send(json::array({{{"msg", "quote"}, {"id", 1}, {"bid", 5}, {"full", true}}})), 1);
    ASSERT_TRUE(eventually([&] { std::lock_guard lk(seen.mu); return seen.data == 1; }));
    EXPECT_EQ(seen.count_control(kLoginSuccess), 1u);
    EXPECT_EQ(seen.count_control(kReqResponse), 1u);
    {
        std::lock_guard lk(seen.mu);
        EXPECT_NE(seen.thread, std::this_thread::get_id());
    }
    ASSERT_TRUE(surface.active_subscriptions());
    EXPECT_EQ(surface.active_subscriptions()->size(), 1u);

    h.client->stop_streaming();
    EXPECT_FALSE(surface.is_streaming());
    EXPECT_FALSE(surface.last_connected_addr());
    EXPECT_TRUE(surface.await_drain(Duration::from_secs(5)));
    EXPECT_TRUE(h.peer->wait("closed", 1));

    // After a stop a new start succeeds.
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    EXPECT_TRUE(surface.is_streaming());
    h.client->close();
}

TEST(ClientStreaming, AClosedClientStartsNoSessionAgain) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    EXPECT_TRUE(h.client->close());
    EXPECT_TRUE(h.peer->wait("closed", 1));

    // Every way of starting one is refused, and leaves nothing installed.
    const std::string closed =
        "stream error (ConnectionRefused): client is closed; construct a new client to make further calls";
    auto started = h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), closed);
    auto reconnected = h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(reconnected);
    EXPECT_EQ(reconnected.error().display(), closed);
    auto batches = batch_reader::BatchReaderBuilder(*h.client).build(util::Stop::never());
    ASSERT_FALSE(batches);
    EXPECT_EQ(batches.error().display(), closed);
    EXPECT_FALSE(h.surface().is_streaming());
    EXPECT_EQ(h.peer->state()["accepted"], 1);
    EXPECT_TRUE(h.client->close());
}

TEST(ClientStreaming, AFailedConnectLeavesNothingInstalled) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    h.peer->login(json::array({{{"reject", 0}}}));
    auto r = h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Error::Auth>(r.error().v));
    EXPECT_FALSE(h.surface().is_streaming());
    EXPECT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
}

TEST(ClientStreaming, AHandlerThatAlwaysThrowsLosesEachEventAndCountsIt) {
    Harness h;
    ASSERT_TRUE(h.peer);
    log::Capture capture;
    ASSERT_TRUE(h.client->start_streaming_scoped([](const RingEvent&) { throw std::runtime_error("handler"); },
                                                 plain_scope(), util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock("SPY")), corvexa::util::Stop::never()));
    // LoginSuccess, ContractAssigned, ReqResponse.
    auto surface = h.surface();
    ASSERT_TRUE(eventually([&] { return surface.panic_count() == 3; }));
    // The counts stay with the client's state after a stop.
    h.client->stop_streaming();
    EXPECT_EQ(surface.panic_count(), 3u);
    std::size_t warnings = 0;
    for (const auto& e : capture.events())
        if (e.message == "user poller handler panicked; event skipped, drain continuing") ++warnings;
    EXPECT_EQ(warnings, 1u);  // at the 1st; the next would be at 1024
}

TEST(ClientStreaming, AHandlerThatStopsStreamingDoesNotDeadlock) {
    Harness h;
    ASSERT_TRUE(h.peer);
    std::atomic<bool> stopped{false};
    Client* client = h.client.get();
    ASSERT_TRUE(h.client->start_streaming_scoped(
        [&](const RingEvent&) {
            if (stopped.exchange(true)) return;
            EXPECT_TRUE(StreamSurface(*client).current_thread_is_dispatcher());
            client->stop_streaming();
        },
        plain_scope(), util::Stop::never()));
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_TRUE(eventually([&] { return !h.surface().is_streaming(); }));
    EXPECT_TRUE(h.surface().await_drain(Duration::from_secs(5)));
}

TEST(ClientStreaming, ReadersOfTheSurfaceDoNotBlockAStop) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    auto surface = h.surface();
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done.load()) {
                (void)surface.is_streaming();
                (void)surface.is_authenticated();
            }
        });
        std::this_thread::sleep_for(5ms);
        h.client->stop_streaming();  // a reader between its slot copy and the session lock must not stall it
        done.store(true);
        reader.join();
        EXPECT_FALSE(surface.is_streaming());
    }
    EXPECT_TRUE(surface.await_drain(Duration::from_secs(5)));
}

// A stop takes the session out in one step and lets go of session_mu at once, though a
// reader still holds a copy of the slot it replaced: its teardown waits for that reader
// with no lock held, and ends once the reader lets go.
TEST(ClientStreaming, AStopWaitsForTheSlotsReadersWithNoLockHeld) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    auto& state = *h.client->streaming_state();
    auto copy = state.load_slot();
    ASSERT_NE(copy->active(), nullptr);
    const std::uint64_t generation = state.generation.load();
    std::atomic<bool> stopped{false};
    std::atomic<bool> locked{false};
    std::thread stopper([&] {
        h.client->stop_streaming();
        stopped = true;
    });
    ASSERT_TRUE(eventually([&] { return state.generation.load() > generation; }));
    std::thread taker([&] {
        std::lock_guard lk(state.session_mu);
        locked = true;
    });
    const bool lock_was_free = eventually([&] { return locked.load(); });
    const bool stopped_before_the_reader_let_go = stopped.load();
    copy.reset();
    taker.join();
    stopper.join();
    EXPECT_TRUE(lock_was_free);
    EXPECT_FALSE(stopped_before_the_reader_let_go);
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(h.surface().is_streaming());
}

TEST(ClientStreaming, AHandlerThatDoesNotReturnIsLeftDetachedAtTheDeadline) {
    HeldHandler held;  // before the harness: the detached dispatcher uses it until it is let go
    Harness h;
    ASSERT_TRUE(h.peer);
    // Held past the deadline below.
    ASSERT_TRUE(h.client->start_streaming_scoped(held.handler(3s), plain_scope(), util::Stop::never()));
    ASSERT_NO_FATAL_FAILURE(hold_in_the_first_of_three_quotes(h, held));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.client->stop_streaming(start + 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(h.surface().is_streaming());
    held.let_go();
    EXPECT_EQ(held.thread_name, "corvexa-kesta-d");  // the OS keeps 15 bytes of the name
    // Once the handler returns, the dispatcher ends and lets go of its client; the two
    // quotes drained after the stop returned were never handed over.
    EXPECT_TRUE(h.surface().await_drain(Duration::from_secs(5)));
    EXPECT_EQ(held.data.load(), 1);
    // With nothing that holds it, the same stop joins in time.
    ASSERT_TRUE(h.client->start_streaming_scoped([](const RingEvent&) {}, plain_scope(), util::Stop::never()));
    EXPECT_TRUE(h.client->stop_streaming());
}

// Another call (a reader's close, a reconnect) has taken the session out by its generation
// and drains it, the handler held: the stop ends that dispatcher too, within its own bound.
TEST(ClientStreaming, AStopEndsTheDispatcherAnotherCallsTeardownStillDrains) {
    HeldHandler held;  // before the harness: the dispatcher uses it until it is let go
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(held.handler(10s), plain_scope(), util::Stop::never()));
    ASSERT_NO_FATAL_FAILURE(hold_in_the_first_of_three_quotes(h, held));

    auto& state = *h.client->streaming_state();
    const std::uint64_t generation = state.generation.load();
    // Joined at the end of the scope at the latest: its teardown ends within its own bound.
    std::jthread other([&] {
        if (auto taken = state.take_session(generation)) (void)state.run_teardown(std::move(*taken));
    });
    ASSERT_TRUE(eventually([&] { return state.generation.load() > generation; }));
    const auto start = std::chrono::steady_clock::now();
    const bool ended = h.client->stop_streaming(start + 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    held.let_go();
    other.join();
    EXPECT_FALSE(ended);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    // Halted at the stop's bound: the quotes queued behind the held one were never handed over.
    EXPECT_TRUE(h.surface().await_drain(Duration::from_secs(5)));
    EXPECT_EQ(held.data.load(), 1);
}

TEST(ClientStreaming, DroppingTheClientReturnsAtOnceAndTheSessionEndsOnItsOwn) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    const auto state = h.client->streaming_state();
    const auto start = std::chrono::steady_clock::now();
    h.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(eventually([&] { return state->generation.load() == 1; }));
    EXPECT_TRUE(state->await_drain(Duration::from_secs(5)));
    EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
    EXPECT_TRUE(h.peer->wait("closed", 1));
}

TEST(ClientStreaming, ReconnectCarriesTheSubscriptionsAndAFailedStartParksThem) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock("AAA")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(kesta::protocol::trade(Contract::stock("BBB")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(FullSubscription{FullSubscriptionKind::Trades, kvbe::SecType::Stock}, corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 4));

    const auto reconnects = metrics::counter_value("corvexa.kesta.reconnects");
    h.peer->login(json::array({{{"reject", 3}}}));
    auto failed = h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(failed);
    EXPECT_FALSE(h.surface().is_streaming());

    // The next reconnect, with no session, restores what the failed one carried.
    ASSERT_TRUE(h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    EXPECT_EQ(metrics::counter_value("corvexa.kesta.reconnects"), reconnects + 2);
    ASSERT_TRUE(eventually([&] { return h.peer->frames(3).size() >= 4; }));
    std::vector<int> codes;
    for (const auto& f : h.peer->frames(3)) codes.push_back(f["code"].get<int>());
    EXPECT_EQ(codes, (std::vector<int>{0, 21, 22, 22}));
    auto surface = h.surface();
    EXPECT_EQ(surface.active_subscriptions()->size(), 2u);
    EXPECT_EQ(surface.active_full_subscriptions()->size(), 1u);
    h.client->close();
}

// The symbols subscribed (quotes) on connection `conn` of `peer`.
std::vector<std::string> quoted_on(KestaPeer& peer, int conn) {
    std::vector<std::string> out;
    for (const auto& f : peer.frames(conn))
        if (f["code"].get<int>() == 21) out.push_back(f["contract"]["symbol"].get<std::string>());
    return out;
}

TEST(ClientStreaming, AStoppedRestoreLeavesWhatItDidNotSendToTheNextReconnect) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h(400);
    ASSERT_TRUE(h.peer);
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    for (const char* symbol : {"A", "B", "C", "D"})
        ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock(symbol)), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.peer->wait("frames", 5));

    // Stopped in the pause after its first subscription: the new session runs with it.
    std::stop_source caller;
    std::thread stopper([&] {
        if (eventually([&] { return !quoted_on(*h.peer, 2).empty(); })) caller.request_stop();
    });
    auto stopped = h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop(caller.get_token()));
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().display().find(kesta::kRestoreStopped), std::string::npos);
    const auto cut_short = quoted_on(*h.peer, 2);
    ASSERT_TRUE(h.surface().is_streaming());
    ASSERT_LT(cut_short.size(), 4u);

    // An unsubscribe of one it did not send holds; the next reconnect sends the rest.
    ASSERT_TRUE(h.client->unsubscribe(kesta::protocol::quote(Contract::stock("C")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    EXPECT_EQ(quoted_on(*h.peer, 3), (std::vector<std::string>{"A", "B", "D"}));
    EXPECT_EQ(h.surface().active_subscriptions()->size(), 3u);

    // A teardown forgets what was set aside: a stop during a restore leaves nothing to the
    // reconnect after the next start.
    std::thread stopper2([&] {
        if (eventually([&] { return !quoted_on(*h.peer, 4).empty(); })) h.client->stop_streaming();
    });
    EXPECT_FALSE(h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    stopper2.join();
    EXPECT_FALSE(h.surface().is_streaming());
    ASSERT_TRUE(h.client->start_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    ASSERT_TRUE(h.client->subscribe(kesta::protocol::quote(Contract::stock("E")), corvexa::util::Stop::never()));
    ASSERT_TRUE(h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never()));
    EXPECT_EQ(quoted_on(*h.peer, 6), (std::vector<std::string>{"E"}));
    h.client->close();
}

TEST(ClientStreaming, AReadersSessionIsNotReconnected) {
    Seen seen;  // before the harness: it must outlive the session the harness ends
    Harness h;
    ASSERT_TRUE(h.peer);
    auto reader = batch_reader::BatchReaderBuilder(*h.client).build(util::Stop::never());
    ASSERT_TRUE(reader);
    auto refused = h.client->reconnect_streaming_scoped(seen.handler(), plain_scope(), util::Stop::never());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(kReaderReconnect), std::string::npos);
    EXPECT_TRUE(h.surface().is_streaming());
    EXPECT_EQ(h.peer->state()["accepted"], 1);
    h.client->close();
}

namespace {

using Step = kesta::SubscriptionSet::Step;

// A restore over given steps (what the set's walk would give), each call timed.
struct Steps {
    explicit Steps(std::vector<Step> given) : steps(std::move(given)) {}
    std::vector<Step> steps;
    std::size_t at = 0;
    std::vector<std::chrono::steady_clock::time_point> calls;
    std::function<void(std::size_t)> on_call;

    kesta::RestoreStep next() {
        return [this](kesta::PendingTarget* failed) {
            if (at == steps.size()) return Step::End;
            calls.push_back(std::chrono::steady_clock::now());
            if (on_call) on_call(at);
            const Step s = steps[at++];
            if (s == Step::Failed && failed)
                *failed = at == 2 ? kesta::PendingTarget{kesta::PendingTarget::PerContract{PKind::Quote, Contract::stock("B")}}
                                  : kesta::PendingTarget{kesta::PendingTarget::FullType{PKind::Trade, kvbe::SecType::Stock}};
            return s;
        };
    }
};

}  // namespace

TEST(ClientStreaming, RestorePacesInBurstsOfWhatItSendsAndListsFailures) {
    // Sent, failed, left (for the io thread's replay: not counted), sent, failed.
    Steps steps({Step::Sent, Step::Failed, Step::Left, Step::Sent, Step::Failed});
    const auto start = std::chrono::steady_clock::now();
    auto restored = kesta::restore_subscriptions(steps.next(), 100, 2, util::Stop::never());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(restored) << restored.error().display();
    const auto& failed = *restored;
    ASSERT_EQ(steps.calls.size(), 5u);
    // Pauses after the 2nd and the 5th step, each 80 to 120 ms; the left one completes no burst.
    EXPECT_LT(steps.calls[1] - start, 80ms);
    EXPECT_GE(steps.calls[2] - steps.calls[1], 80ms);
    EXPECT_LT(steps.calls[3] - steps.calls[2], 80ms);
    EXPECT_GE(took, 160ms);
    EXPECT_LT(took, 1500ms);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].second.root(), "B");
    EXPECT_EQ(failed[1].first, PKind::Trade);
    EXPECT_EQ(failed[1].second.root(), "");
    EXPECT_EQ(failed[1].second.sec_type, kvbe::SecType::Stock);
    EXPECT_EQ(kesta::partial_reconnect_error(failed).display(), "partial reconnect: 2 subscription(s) failed to restore");

    // Burst 0 behaves as 1; a pace of 0 never sleeps.
    Steps quick_steps({Step::Sent, Step::Sent, Step::Sent});
    const auto quick = std::chrono::steady_clock::now();
    EXPECT_TRUE(kesta::restore_subscriptions(quick_steps.next(), 0, 0, util::Stop::never()));
    EXPECT_LT(std::chrono::steady_clock::now() - quick, 50ms);
}

TEST(ClientStreaming, ARestoreEndsAtItsStopOrWhenItsSessionNoLongerOwnsTheSet) {
    // Stopped during its first pause (3 s), during none (requested before it begins), with
    // no pause at all, and by its session's teardown: each ends at once with the stop,
    // after the entries it had sent.
    struct Case {
        std::uint64_t pace_ms;
        bool before;
        std::size_t sent;
        bool torn_down = false;
    };
    for (const Case c : {Case{3000, false, 1}, Case{3000, true, 0}, Case{0, false, 2}, Case{0, false, 2, true}}) {
        std::stop_source source;
        if (c.before) source.request_stop();
        std::thread stopper;
        Steps steps({Step::Sent, Step::Sent, c.torn_down ? Step::NotOwner : Step::Sent, Step::Sent});
        steps.on_call = [&](std::size_t at) {
            if (at == 0 && c.pace_ms != 0)
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(100ms);
                    source.request_stop();
                });
            if (at == 1 && c.pace_ms == 0 && !c.torn_down) source.request_stop();
        };
        const auto start = std::chrono::steady_clock::now();
        auto r = kesta::restore_subscriptions(steps.next(), c.pace_ms, 1, util::Stop(source.get_token()));
        if (stopper.joinable()) stopper.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "stream error (Disconnected): " + std::string(kesta::kRestoreStopped));
        EXPECT_EQ(std::min(steps.at, std::size_t{2}), c.sent);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
}

TEST(ClientStreaming, TierLabelsAndPanicReasons) {
    const std::pair<std::int32_t, std::string_view> tiers[] = {{0, "Free"}, {1, "Value"}, {2, "Standard"},
                                                               {3, "Pro"},  {4, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [tier, label] : tiers) EXPECT_EQ(tier_label(tier), label);
    EXPECT_EQ(panic_reason(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(panic_reason(std::make_exception_ptr(std::string("owned"))), "owned");
    EXPECT_EQ(panic_reason(std::make_exception_ptr(42)), "dispatcher panicked with non-string payload");
}

}  // namespace corvexa::client
