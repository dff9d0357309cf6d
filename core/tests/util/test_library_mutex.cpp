#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

TEST(LibraryMutex, AConditionWaitLetsGoAndTakesBackItsCount) {
    util::Mutex mu;
    util::CondVar cv;
    bool ready = false;
    std::atomic<std::uint32_t> held_while_waiting{99};
    std::thread waiter([&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ready; });
        held_while_waiting = util::library_locks_held();
    });
    {
        std::lock_guard lk(mu);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(held_while_waiting.load(), 1u);
    EXPECT_EQ(util::library_locks_held(), 0u);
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
