// Reconnect decisions driven with chosen instants: delays per class, budgets, the
// wall-clock envelope and the stable-window reset; replay pacing.
#include <gtest/gtest.h>

#include "corvexa/kesta/reconnect.hpp"
#include "corvexa/observability/log.hpp"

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

namespace {

// A stream that records where flushes fall.
struct FlushLog final : ByteStream {
    std::vector<int> flush_after;
    int writes = 0;
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t>) override { return 0; }
    std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override { return b.size(); }
    std::expected<void, IoError> flush() override {
        flush_after.push_back(writes);
        return {};
    }
};

}  // namespace

TEST(KestaReconnectDecision, ThePacerFlushesEachBurstAndPausesAroundThePace) {
    std::atomic<bool> flag{false};
    const util::Stop shutdown(flag);
    {
        FlushLog stream;
        ReplayPacer pacer(Duration::zero(), 0);  // a burst of 0 behaves as 1
        for (int i = 0; i < 3; ++i, ++stream.writes) ASSERT_TRUE(pacer.frame_written(stream, shutdown));
        EXPECT_EQ(stream.flush_after, (std::vector<int>{0, 1, 2}));
    }
    FlushLog stream;
    ReplayPacer pacer(Duration::from_millis(50), 2);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        ++stream.writes;
        ASSERT_TRUE(pacer.frame_written(stream, shutdown));
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(stream.flush_after, (std::vector<int>{2, 4}));
    EXPECT_GE(took, 80ms);  // two pauses of 40 to 60 ms
    EXPECT_LT(took, 1000ms);
}
