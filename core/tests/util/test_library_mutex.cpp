#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/sync_point.hpp"

using namespace corvexa;

namespace {

constexpr std::string_view kTarget = "corvexa::test::library_mutex";

std::vector<std::string> messages(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events())
        if (e.target == kTarget) out.push_back(e.message);
    return out;
}

}  // namespace

TEST(LibraryMutex, CountsWhatTheThreadHoldsAndKeepsItsLogEventsUntilTheLastGoes) {
    util::Mutex outer, inner;
    log::Capture cap;
    EXPECT_EQ(util::library_locks_held(), 0u);
    {
        std::unique_lock a(outer);
        log::warn(kTarget, "first");
        {
            std::lock_guard b(inner);
            EXPECT_EQ(util::library_locks_held(), 2u);
            log::warn(kTarget, "second");
        }
        // One lock is still held: nothing has reached a subscriber yet.
        EXPECT_EQ(util::library_locks_held(), 1u);
        EXPECT_TRUE(messages(cap).empty());
        // A try-lock that fails counts nothing.
        std::thread([&] { EXPECT_FALSE(outer.try_lock()); }).join();
    }
    EXPECT_EQ(util::library_locks_held(), 0u);
    EXPECT_EQ(messages(cap), (std::vector<std::string>{"first", "second"}));
    log::warn(kTarget, "third");  // with no lock held it goes at once
    EXPECT_EQ(messages(cap).back(), "third");
}

// The wait lets go of the mutex (another thread takes it meanwhile) but hands nothing
// over inside: what was kept before it reaches a subscriber only where the guard ends.
TEST(LibraryMutex, AConditionWaitKeepsItsCountAndHandsNothingOverInside) {
    util::Mutex mu;
    util::CondVar cv;
    log::Capture cap;
    bool ready = false;
    std::atomic<bool> waiting{false};
    std::uint32_t held_after_wait = 99;
    std::vector<std::string> seen_after_wait{"unset"};
    std::thread waiter([&] {
        std::unique_lock lk(mu);
        log::warn(kTarget, "kept before the wait");
        waiting = true;
        cv.wait(lk, [&] { return ready; });
        held_after_wait = util::library_locks_held();
        seen_after_wait = messages(cap);
    });
    while (!waiting.load()) std::this_thread::yield();
    {
        std::lock_guard lk(mu);  // free only once the waiter is inside its wait
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(held_after_wait, 1u);
    EXPECT_TRUE(seen_after_wait.empty()) << seen_after_wait.front();
    EXPECT_EQ(messages(cap), (std::vector<std::string>{"kept before the wait"}));
    EXPECT_EQ(util::library_locks_held(), 0u);
}

TEST(LibraryMutex, TimedWaitsAndAThrowingPredicateLeaveTheGuardHoldingItsMutex) {
    util::Mutex mu;
    util::CondVar cv;
    std::unique_lock lk(mu);
    EXPECT_EQ(cv.wait_for(lk, std::chrono::milliseconds(1)), std::cv_status::timeout);
    EXPECT_FALSE(cv.wait_until(lk, std::chrono::steady_clock::now(), [] { return false; }));
    EXPECT_THROW(cv.wait(lk, []() -> bool { throw std::runtime_error("predicate"); }), std::runtime_error);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_EQ(util::library_locks_held(), 1u);
    std::thread([&] { EXPECT_FALSE(mu.try_lock()); }).join();
    lk.unlock();
    EXPECT_EQ(util::library_locks_held(), 0u);
}

namespace library_mutex_tests {

std::vector<std::string> g_ran;
util::Mutex g_mu;
void second() noexcept { g_ran.emplace_back("second"); }
thread_local util::UnlockedWork t_second{&second};
void first() noexcept;
thread_local util::UnlockedWork t_first{&first};
// Takes a lock and queues itself and another under it, once: both run after it returns.
void first() noexcept {
    g_ran.emplace_back("first");
    if (g_ran.size() > 1) return;
    std::lock_guard lk(g_mu);
    util::when_unlocked(t_first);
    util::when_unlocked(t_second);
}

}  // namespace library_mutex_tests

TEST(LibraryMutex, WorkPutOffRunsOnceWhereTheLastLockGoesAndNeverInsideItself) {
    using namespace library_mutex_tests;
    g_ran.clear();
    util::Mutex outer, inner;
    {
        std::lock_guard a(outer);
        util::when_unlocked(t_first);
        {
            std::lock_guard b(inner);
            util::when_unlocked(t_first);  // queued already: runs once
        }
        EXPECT_TRUE(g_ran.empty());
    }
    EXPECT_EQ(g_ran, (std::vector<std::string>{"first", "first", "second"}));
    util::when_unlocked(t_second);  // with no lock held it runs at once
    EXPECT_EQ(g_ran.back(), "second");
    EXPECT_EQ(g_ran.size(), 4u);
}

TEST(SyncPoint, HoldsTheThreadThatReachesAnArmedPointUntilItIsReleased) {
    util::sync_point("test.unarmed");  // passes at once
    util::sync_points::arm("test.point");
    std::atomic<bool> past{false};
    std::thread t([&] {
        util::sync_point("test.point");
        past = true;
    });
    ASSERT_TRUE(util::sync_points::wait_reached("test.point", std::chrono::seconds(10)));
    EXPECT_EQ(util::sync_points::reached("test.point"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(past.load());
    util::sync_points::release("test.point");
    t.join();
    EXPECT_TRUE(past.load());
    util::sync_point("test.point");  // released: disarmed
    EXPECT_FALSE(util::sync_points::wait_reached("test.never", std::chrono::milliseconds(1)));
    util::sync_points::clear();
}

TEST(SyncPoint, APassLetsTheHeldThreadOnAndHoldsItAtItsNextReach) {
    util::sync_points::arm("test.loop");
    std::atomic<int> passes{0};
    std::thread t([&] {
        for (int i = 0; i < 3; ++i) {
            util::sync_point("test.loop");
            ++passes;
        }
    });
    for (std::uint64_t reach = 1; reach <= 2; ++reach) {
        ASSERT_TRUE(util::sync_points::wait_reached("test.loop", std::chrono::seconds(10), reach));
        EXPECT_EQ(passes.load(), static_cast<int>(reach) - 1);  // held before the pass
        util::sync_points::pass("test.loop");
    }
    ASSERT_TRUE(util::sync_points::wait_reached("test.loop", std::chrono::seconds(10), 3));
    EXPECT_EQ(passes.load(), 2);
    util::sync_points::release("test.loop");
    t.join();
    EXPECT_EQ(passes.load(), 3);
    util::sync_points::clear();
}

TEST(SyncPoint, AWatchedPointCountsItsReachesAndHoldsNone) {
    util::sync_points::watch("test.watched");
    std::thread t([] {
        for (int i = 0; i < 3; ++i) util::sync_point("test.watched");
    });
    t.join();  // never held
    EXPECT_TRUE(util::sync_points::wait_reached("test.watched", std::chrono::seconds(10), 3));
    util::sync_points::release("test.watched");
    util::sync_point("test.watched");  // released: no longer counted
    EXPECT_EQ(util::sync_points::reached("test.watched"), 3u);
    util::sync_points::clear();
}
