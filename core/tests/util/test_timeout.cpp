// Deadlines and sleeps: the body wins ties, expiry unwinds the body before returning, and
// huge durations never fire.
#include <chrono>
#include <cstdint>

#include "async_test_support.hpp"
#include "corvexa/util/semaphore.hpp"
#include "corvexa/util/sleep.hpp"
#include "corvexa/util/timeout.hpp"

namespace corvexa::util {
namespace {

using namespace std::chrono_literals;

Task<int> ready(int v) { co_return v; }

Task<int> sleep_then(Duration d, int v) {
    auto s = co_await sleep_for(d);
    if (!s) co_return fail(s.error());
    co_return v;
}

class Deadlines : public testing::RuntimeTest {};

TEST_F(Deadlines, BodyThatFinishesFirstGivesItsResult) {
    auto r = run(with_timeout(Duration::from_secs(5), sleep_then(Duration::from_millis(1), 7)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);

    auto err = run(with_timeout(Duration::from_secs(5), []() -> Task<int> { co_return fail(Error::timeout(1)); }()));
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().get_if<Error::Timeout>()->duration_ms, 1u);
}

TEST_F(Deadlines, BodyWinsATieWithAnExpiredTimer) {
    for (int i = 0; i < 50; ++i) {
        auto r = run(with_timeout(Duration::zero(), ready(i)));
        ASSERT_TRUE(r.has_value()) << "round " << i << ": " << r.error().debug();
        EXPECT_EQ(*r, i);
    }
}

TEST_F(Deadlines, ExpiryUnwindsTheBodyBeforeReturningTheTimeout) {
    Semaphore held(1), never(0);
    auto r = run([](Semaphore* held, Semaphore* never) -> Task<std::size_t> {
        auto body = testing::hold_until(held, never);
        auto out = co_await with_timeout(Duration::from_millis(20), std::move(body));
        if (out) co_return fail(Error::timeout(0));
        const auto* t = out.error().get_if<Error::Timeout>();
        if (t == nullptr || t->duration_ms != 20) co_return fail(std::move(out.error()));
        // Observed right at the return: the body's permit must already be back.
        co_return held->available() * 10 + never->waiting();
    }(&held, &never));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, 10u);  // held has its permit back, nobody waits on never
}

TEST_F(Deadlines, HugeDurationsNeverFire) {
    const Duration huge[] = {Duration::max(), Duration::from_millis(UINT64_MAX), Duration::from_secs(UINT64_MAX / 2),
                             Duration::from_nanos(INT64_MAX)};
    for (Duration d : huge) {
        auto r = run(with_timeout(d, sleep_then(Duration::from_millis(20), 3)));
        ASSERT_TRUE(r.has_value()) << format_duration(d) << ": " << r.error().debug();
        EXPECT_EQ(*r, 3);
        EXPECT_EQ(expiry_after(d), expiry_after(Duration::max())) << format_duration(d);
    }
    EXPECT_EQ(expiry_after(Duration::max()), std::chrono::steady_clock::time_point::max());

    auto sleeper = start(sleep_for(Duration::from_millis(UINT64_MAX)));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    EXPECT_TRUE(sleeper.wait().error().is_cancelled());
}

TEST_F(Deadlines, CancellingTheCallerUnwindsTheBody) {
    Semaphore held(1), never(0);
    auto task = start(with_timeout(Duration::max(), testing::hold_until(&held, &never)));
    ASSERT_TRUE(testing::eventually([&] { return never.waiting() == 1; }));
    EXPECT_EQ(held.available(), 0u);
    task.abort();
    EXPECT_TRUE(task.wait().error().is_cancelled());
    EXPECT_EQ(held.available(), 1u);
    EXPECT_EQ(never.waiting(), 0u);
}

TEST_F(Deadlines, SleepLastsAtLeastItsDurationAndReportsCancellation) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(sleep_for(Duration::from_millis(15))).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);

    // The sleep itself hands back the cancellation as a value.
    auto task = start([]() -> Task<bool> {
        auto s = co_await sleep_for(Duration::max());
        co_return !s && is_cancelled(s.error());
    }());
    std::this_thread::sleep_for(5ms);
    task.abort();
    EXPECT_TRUE(task.wait().error().is_cancelled());
}

}  // namespace
}  // namespace corvexa::util
