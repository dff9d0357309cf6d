#include <gtest/gtest.h>

#include <set>

#include "corvexa/util/backoff.hpp"

using namespace corvexa;
using backoff::delay_for_attempt;
using backoff::uniform_duration;

namespace {
constexpr Duration ms(std::uint64_t n) { return Duration::from_millis(n); }
constexpr Duration secs(std::uint64_t n) { return Duration::from_secs(n); }
}  // namespace

TEST(Backoff, DoublesUpToTheMaximum) {
    const Duration ladder[] = {ms(0), ms(250), ms(500), secs(1), secs(2), secs(4), secs(8), secs(16), secs(30), secs(30)};
    for (std::uint32_t n = 0; n < std::size(ladder); ++n) {
        EXPECT_EQ(delay_for_attempt(ms(250), secs(30), false, n), ladder[n]) << "attempt " << n;
    }
}

TEST(Backoff, DoublingStopsAtAttemptThirtyTwo) {
    const Duration year = secs(365 * 24 * 3600);
    const Duration top = ms(std::uint64_t{1} << 31);  // 2,147,483.648 s
    EXPECT_EQ(top, (Duration{2147483, 648'000'000}));
    EXPECT_EQ(delay_for_attempt(ms(1), year, false, 31), ms(std::uint64_t{1} << 30));
    EXPECT_EQ(delay_for_attempt(ms(1), year, false, 32), top);
    EXPECT_EQ(delay_for_attempt(ms(1), year, false, 1000), top);
    EXPECT_EQ(delay_for_attempt(ms(1), year, false, UINT32_MAX), top);
}

TEST(Backoff, EdgeSettings) {
    struct Case { Duration initial, max; std::uint32_t attempt; Duration want; };
    const Duration ns_cap = Duration::from_nanos(UINT64_MAX);
    const Case cases[] = {
        {Duration::zero(), secs(30), 1, Duration::zero()},
        {Duration::zero(), secs(30), 1000, Duration::zero()},
        {secs(10), secs(1), 1, secs(1)},  // the maximum wins even below the initial delay
        {secs(1), Duration::max(), 40, secs(std::uint64_t{1} << 31)},
        // Beyond 2^64 - 1 ns the delay saturates there exactly.
        {secs(std::uint64_t{1} << 40), Duration::max(), 32, ns_cap},
        {Duration::max(), Duration::max(), 1, ns_cap},
        {ns_cap, Duration::max(), 2, ns_cap},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delay_for_attempt(c.initial, c.max, false, c.attempt), c.want)
            << c.initial.secs << "s attempt " << c.attempt;
    }
}

TEST(Backoff, JitterDrawsBetweenZeroAndTheDelay) {
    EXPECT_EQ(delay_for_attempt(ms(250), secs(30), true, 0), Duration::zero());
    for (int i = 0; i < 1000; ++i) {
        const Duration d = delay_for_attempt(ms(250), secs(30), true, 3);
        EXPECT_LE(d, secs(1));
    }
    // On a one-nanosecond delay both ends turn up.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) seen.insert(delay_for_attempt(Duration::from_nanos(1), secs(1), true, 1).nanos);
    EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1}));
}

TEST(UniformDuration, ReturnsLowUnlessBelowHigh) {
    EXPECT_EQ(uniform_duration(secs(5), secs(5)), secs(5));
    EXPECT_EQ(uniform_duration(secs(5), secs(1)), secs(5));
    // Both ends saturate to the same nanosecond count: low comes back unchanged.
    const Duration low{std::uint64_t{1} << 62, 1}, high{(std::uint64_t{1} << 62) + 1, 0};
    EXPECT_EQ(uniform_duration(low, high), low);
}

TEST(UniformDuration, StaysInRangeAndReachesBothEnds) {
    const Duration low{1, 999'999'999}, high{2, 1};
    std::set<std::uint32_t> nanos;
    for (int i = 0; i < 300; ++i) {
        const Duration d = uniform_duration(low, high);
        ASSERT_GE(d, low);
        ASSERT_LE(d, high);
        nanos.insert(d.nanos);
    }
    EXPECT_EQ(nanos, (std::set<std::uint32_t>{999'999'999, 0, 1}));
    const Duration wide = uniform_duration(Duration::zero(), Duration::max());
    EXPECT_LE(wide, Duration::from_nanos(UINT64_MAX));
}

TEST(JitterMode, ParsesFoldingAsciiCaseWithoutTrimming) {
    using backoff::JitterMode;
    struct Case { const char* text; std::optional<JitterMode> want; };
    for (const Case& c : {Case{"full", JitterMode::Full}, Case{"FULL", JitterMode::Full}, Case{"Full", JitterMode::Full},
                          Case{"none", JitterMode::None}, Case{"NoNe", JitterMode::None}, Case{" full", std::nullopt},
                          Case{"full ", std::nullopt}, Case{"off", std::nullopt}, Case{"", std::nullopt},
                          Case{"ful", std::nullopt}}) {
        EXPECT_EQ(backoff::parse_jitter_mode(c.text), c.want) << '"' << c.text << '"';
    }
    EXPECT_EQ(backoff::text_form(JitterMode::Full), "full");
    EXPECT_EQ(backoff::text_form(JitterMode::None), "none");
}
