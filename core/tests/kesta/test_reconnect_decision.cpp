// Reconnect decisions driven with chosen instants: delays per class, budgets, the
// wall-clock envelope and the stable-window reset; the give-up; the pacing of every restore.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "corvexa/kesta/reconnect.hpp"
#include "corvexa/kesta/stream_error.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/recording_publisher.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;
using R = kvbe::RemoveReason;
using Clock = std::chrono::steady_clock;

namespace {

config::ReconnectConfig settings(backoff::JitterMode jitter, Duration max_elapsed = Duration::from_secs(300)) {
    config::ReconnectConfig c;
    c.jitter = jitter;
    c.policy.auto_limits()->max_elapsed = max_elapsed;
    return c;
}

// Decisions for one failing sequence: each attempt waits its delay and takes 1 ms more.
struct Sequence {
    ReconnectDecider decider;
    Clock::time_point now = Clock::now();

    explicit Sequence(const config::ReconnectConfig& c) : decider(c) {}
    ReconnectDecider::Decision next(R reason) {
        auto d = decider.decide_auto(reason, std::nullopt, std::nullopt, now);
        if (const auto* w = std::get_if<ReconnectDecider::Wait>(&d)) now += w->delay.to_chrono() + 1ms;
        return d;
    }
};

std::uint64_t delay_ms(const ReconnectDecider::Decision& d) {
    return std::get<ReconnectDecider::Wait>(d).delay.as_millis_u64();
}

}  // namespace

TEST(KestaReconnectDecision, TransientDelaysDoubleToTheCapThenTheBudgetEndsTheSequence) {
    log::Capture capture;
    Sequence s(settings(backoff::JitterMode::None, Duration::zero()));
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 10; ++i) delays.push_back(delay_ms(s.next(R::TimedOut)));
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    for (int i = 10; i < 30; ++i) ASSERT_TRUE(std::holds_alternative<ReconnectDecider::Wait>(s.next(R::Unspecified)));
    const auto last = s.next(R::TimedOut);
    ASSERT_TRUE(std::holds_alternative<ReconnectDecider::GiveUp>(last));
    EXPECT_EQ(std::get<ReconnectDecider::GiveUp>(last).attempts, 30u);
    bool logged = false;
    for (const auto& e : capture.events()) logged = logged || e.message == "max reconnect attempts reached for this class, giving up";
    EXPECT_TRUE(logged);
}

TEST(KestaReconnectDecision, FullJitterDrawsEachDelayFromZeroToItsValue) {
    const std::uint64_t ceilings[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int round = 0; round < 20; ++round) {
        Sequence s(settings(backoff::JitterMode::Full, Duration::zero()));
        for (std::uint64_t ceiling : ceilings) EXPECT_LE(delay_ms(s.next(R::TimedOut)), ceiling);
        Sequence restart(settings(backoff::JitterMode::Full));
        EXPECT_LE(delay_ms(restart.next(R::ServerRestarting)), 5000u);
        Sequence limited(settings(backoff::JitterMode::Full));
        const auto d = delay_ms(limited.next(R::TooManyRequests));
        EXPECT_GE(d, 130000u);
        EXPECT_LE(d, 160000u);
    }
}

TEST(KestaReconnectDecision, FixedWaitsOfTheRateLimitedAndServerRestartClasses) {
    Sequence restart(settings(backoff::JitterMode::None));
    EXPECT_EQ(delay_ms(restart.next(R::ServerRestarting)), 5000u);

    // The envelope never stops the rate-limited class; its budget does, at 100.
    Sequence limited(settings(backoff::JitterMode::None));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(delay_ms(limited.next(R::TooManyRequests)), 130000u) << i;
    const auto last = limited.next(R::TooManyRequests);
    ASSERT_TRUE(std::holds_alternative<ReconnectDecider::GiveUp>(last));
    EXPECT_EQ(std::get<ReconnectDecider::GiveUp>(last).attempts, 100u);
}

TEST(KestaReconnectDecision, TheEnvelopeShortensTheLastDelayAndThenGivesUp) {
    log::Capture capture;
    Sequence s(settings(backoff::JitterMode::None));
    std::vector<std::uint64_t> delays;
    ReconnectDecider::Decision d;
    for (d = s.next(R::TimedOut); std::holds_alternative<ReconnectDecider::Wait>(d); d = s.next(R::TimedOut))
        delays.push_back(delay_ms(d));
    // 16 waits: the ladder up to 30 s, and a last one cut to what the 300 s leave.
    ASSERT_EQ(delays.size(), 16u);
    EXPECT_LT(delays.back(), 30000u);
    EXPECT_GT(delays.back(), 28000u);
    EXPECT_EQ(std::get<ReconnectDecider::GiveUp>(d).attempts, 16u);
    bool logged = false;
    for (const auto& e : capture.events()) logged = logged || e.message == "reconnect wall-clock envelope exhausted, giving up";
    EXPECT_TRUE(logged);
}

TEST(KestaReconnectDecision, AStableConnectionResetsTheCountersAndBecomesThePreferredHost) {
    Sequence s(settings(backoff::JitterMode::None, Duration::zero()));
    for (int i = 0; i < 5; ++i) s.next(R::TimedOut);
    EXPECT_EQ(s.decider.attempts(ReconnectAttemptClass::Transient), 5u);

    // A short-lived success does not reset anything.
    auto d = s.decider.decide_auto(R::TimedOut, s.now - 59s, 1, s.now);
    EXPECT_EQ(std::get<ReconnectDecider::Wait>(d).attempt, 6u);
    EXPECT_FALSE(s.decider.preferred_host());

    d = s.decider.decide_auto(R::TimedOut, s.now - 60s, 1, s.now);
    EXPECT_EQ(std::get<ReconnectDecider::Wait>(d).attempt, 1u);
    EXPECT_EQ(delay_ms(d), 250u);
    EXPECT_EQ(s.decider.preferred_host(), 1u);

    // An address that matches no configured host leaves no preferred host at the next reset.
    EXPECT_FALSE(host_index({{"a", 1}, {"b", 2}}, "c:3"));
    EXPECT_EQ(host_index({{"a", 1}, {"b", 2}}, "b:2"), 1u);
    s.decider.decide_auto(R::TimedOut, s.now - 61s, host_index({{"a", 1}}, "c:3"), s.now);
    EXPECT_FALSE(s.decider.preferred_host());
}

// The envelope and the attempts run from the first drop across connections that logged in
// and dropped again within the stable window; a connection that stayed up that long starts
// both afresh at its drop.
TEST(KestaReconnectDecision, TheEnvelopeRunsFromTheFirstDropAcrossConnectionsThatWorkedInBetween) {
    for (const auto up : {50s, 60s}) {
        Sequence s(settings(backoff::JitterMode::None));
        const Clock::time_point first_drop = s.now;
        auto d = s.decider.decide_auto(R::TimedOut, std::nullopt, std::nullopt, s.now);
        std::uint32_t attempt = 1;
        for (int drop = 2; drop <= 12; ++drop) {
            // The attempt's wait, then a connection that works for `up` and drops.
            s.now += std::get<ReconnectDecider::Wait>(d).delay.to_chrono() + up;
            d = s.decider.decide_auto(R::TimedOut, s.now - up, std::nullopt, s.now);
            if (up < 60s && s.now - first_drop > 300s) {
                ASSERT_TRUE(std::holds_alternative<ReconnectDecider::GiveUp>(d)) << drop;
                EXPECT_EQ(std::get<ReconnectDecider::GiveUp>(d).attempts, attempt);
                break;
            }
            ASSERT_TRUE(std::holds_alternative<ReconnectDecider::Wait>(d)) << drop;
            attempt = up < 60s ? attempt + 1 : 1;
            EXPECT_EQ(std::get<ReconnectDecider::Wait>(d).attempt, attempt) << drop;
            if (up < 60s) {
                ASSERT_LT(drop, 12) << "the envelope never ended the run";
            }
        }
        if (up >= 60s) {
            EXPECT_GT(s.now - first_drop, 600s);  // long past one envelope, never given up
        }
    }
}

TEST(KestaReconnectDecision, ClassesCountApart) {
    Sequence s(settings(backoff::JitterMode::None, Duration::zero()));
    s.next(R::TimedOut);
    s.next(R::TooManyRequests);
    s.next(R::ServerRestarting);
    s.next(R::Unspecified);
    EXPECT_EQ(s.decider.attempts(ReconnectAttemptClass::Transient), 2u);
    EXPECT_EQ(s.decider.attempts(ReconnectAttemptClass::RateLimited), 1u);
    EXPECT_EQ(s.decider.attempts(ReconnectAttemptClass::ServerRestart), 1u);
}

TEST(KestaReconnectDecision, AGiveUpSetsTheFlagAndCountsADropOnAFullRing) {
    auto published = std::make_shared<test::Published>();
    test::FakePublisher publisher(published);
    IoShared shared;
    give_up_reconnecting(shared, publisher, R::TimedOut, 4);
    EXPECT_TRUE(shared.exhausted.load());
    EXPECT_FALSE(shared.shutdown.load());
    ASSERT_EQ(published->events.size(), 1u);
    EXPECT_EQ(test::describe(published->events[0]), "ReconnectsExhausted TimedOut 4");

    published->room = 1;
    give_up_reconnecting(shared, publisher, R::TimedOut, 5);
    EXPECT_EQ(shared.dropped.load(), 1u);
}

TEST(KestaReconnectDecision, AGiveUpNamesTheLastAttemptsFailureWhenNoAnswerNamedIt) {
    auto published = std::make_shared<test::Published>();
    test::FakePublisher publisher(published);
    IoShared shared;
    give_up_reconnecting(shared, publisher, R::Unspecified, 2, "connect to h:1 failed: Connection refused");
    EXPECT_EQ(reconnects_exhausted(shared.exhausted_reason.load(), shared.exhausted_attempts.load(),
                                   ExhaustedAdvice::Reconnect, shared.exhausted_last_failure)
                  .display(),
              "stream error (Disconnected): the session stopped reconnecting after 2 attempts (ReconnectsExhausted: "
              "Unspecified; the last attempt: connect to h:1 failed: Connection refused); call reconnect() to log in "
              "again with the same callback and subscriptions, or start_streaming() to begin afresh with none");
    EXPECT_EQ(reconnects_exhausted(R::TimedOut, 1, ExhaustedAdvice::Reader).display(),
              "stream error (Disconnected): the session stopped reconnecting after 1 attempt (ReconnectsExhausted: "
              "TimedOut); a batches() reader reconnects by itself after a dropped connection, and this one has "
              "stopped for good: close it and open another with batches(), then subscribe again");
}

TEST(KestaBurstPacer, ABurstOfNEndsAtEveryNthEntryAndZeroBehavesAsOne) {
    struct Case {
        std::uint32_t burst;
        std::vector<bool> done;  // burst_done() for seven entries in a row
    };
    const Case cases[] = {{0, {true, true, true, true, true, true, true}},
                          {1, {true, true, true, true, true, true, true}},
                          {3, {false, false, true, false, false, true, false}}};
    for (const Case& c : cases) {
        BurstPacer pacer(Duration::from_secs(60), c.burst);
        std::vector<bool> done;
        for (int i = 0; i < 7; ++i) done.push_back(pacer.burst_done());
        EXPECT_EQ(done, c.done) << "burst " << c.burst;
    }
}

TEST(KestaBurstPacer, PausesAfterEachBurstForAroundThePace) {
    for (int i = 0; i < 200; ++i) {
        const Duration d = jittered_pause(Duration::from_millis(100));
        ASSERT_GE(d, Duration::from_millis(80));
        ASSERT_LE(d, Duration::from_millis(120));
    }
    // Bursts of two: a pause of at least 40 ms after the 2nd and the 4th entry; a pace of 0
    // never sleeps, not even a slice.
    BurstPacer pacer(Duration::from_millis(50), 2);
    std::vector<Clock::duration> after;
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        const auto before = Clock::now();
        ASSERT_TRUE(pacer.sent(util::Stop::never()));
        after.push_back(Clock::now() - before);
    }
    EXPECT_GE(after[1], 40ms);
    EXPECT_GE(after[3], 40ms);
    EXPECT_LT(Clock::now() - start, 5s);
    BurstPacer unpaced(Duration::zero(), 1);
    const auto quick = Clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unpaced.sent(util::Stop::never()));
    EXPECT_LT(Clock::now() - quick, 5s);
}

TEST(KestaBurstPacer, AStopEndsThePauseAndEveryStepAfterIt) {
    // Requested during a pause of about a minute: the pause ends within a slice or so.
    {
        std::stop_source source;
        BurstPacer pacer(Duration::from_secs(60), 1);
        std::atomic<Clock::time_point> requested_at{};
        std::thread stopper([&] {
            std::this_thread::sleep_for(50ms);
            requested_at = Clock::now();
            source.request_stop();
        });
        EXPECT_FALSE(pacer.sent(util::Stop(source.get_token())));
        const auto ended = Clock::now();
        stopper.join();
        EXPECT_LT(ended - requested_at.load(), 5s);
    }
    // Requested before: false at once, inside a burst, at its end, and with no pace at all.
    std::atomic<bool> flag{true};
    const util::Stop stopped(flag);
    for (const Duration pace : {Duration::from_secs(60), Duration::zero()}) {
        BurstPacer pacer(pace, 2);
        const auto start = Clock::now();
        EXPECT_FALSE(pacer.sent(stopped));  // inside the burst
        EXPECT_FALSE(pacer.sent(stopped));  // its end
        EXPECT_FALSE(pacer.pause(stopped));
        EXPECT_LT(Clock::now() - start, 5s);
    }
    EXPECT_TRUE(BurstPacer(Duration::zero(), 1).pause(util::Stop::never()));
}
