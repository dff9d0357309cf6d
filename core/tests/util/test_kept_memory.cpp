// The budget of memory kept for reuse: a share keeps what it asks for while every budget
// it counts in stays within its bound, and what the library keeps goes back once it was
// idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "corvexa/util/kept/budget.hpp"
#include "corvexa/util/memory_limit.hpp"

using corvexa::util::KeptMemory;
using corvexa::util::KeptShare;

TEST(KeptMemory, ASharesGrowthIsKeptWithinEveryBoundItCountsInAndAShrinkAlways) {
    struct Step {
        int share;           // 0, 1: in the part; 2: in the whole budget
        std::size_t ask;     // resize(ask)
        bool kept;           // what resize() returns
        std::size_t part;    // kept in the part afterwards
        std::size_t whole;   // kept in the whole budget afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The whole budget holds 10, the part of it 6.
    const Case cases[] = {
        {"within the bounds", {{0, 3, true, 3, 3}, {1, 2, true, 5, 5}, {2, 4, true, 5, 9}}},
        {"up to the part's bound exactly", {{0, 4, true, 4, 4}, {1, 2, true, 6, 6}}},
        {"past the part's bound, the share keeps what it had", {{0, 4, true, 4, 4}, {1, 2, true, 6, 6}, {0, 5, false, 6, 6}}},
        {"past the whole's, though within the part's", {{2, 7, true, 0, 7}, {0, 4, false, 0, 7}, {0, 3, true, 3, 10}}},
        {"growing a share counts only the growth", {{0, 5, true, 5, 5}, {0, 6, true, 6, 6}}},
        {"a shrink is always kept", {{0, 6, true, 6, 6}, {0, 2, true, 2, 2}, {1, 4, true, 6, 6}}},
        {"more than a bound alone", {{0, 7, false, 0, 0}, {2, 11, false, 0, 0}}},
        {"nothing", {{0, 4, true, 4, 4}, {0, 0, true, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptMemory whole(10);
        KeptMemory part(6, &whole);
        {
            KeptShare shares[3] = {KeptShare(part), KeptShare(part), KeptShare(whole)};
            for (const Step& s : c.steps) {
                EXPECT_EQ(shares[s.share].resize(s.ask), s.kept);
                EXPECT_EQ(part.kept(), s.part);
                EXPECT_EQ(whole.kept(), s.whole);
            }
        }
        EXPECT_EQ(part.kept(), 0u) << "a share destroyed gives back what it held";
        EXPECT_EQ(whole.kept(), 0u);
    }
}

// A share that takes whatever room is left gets the least room of every budget it counts
// in, in whole units, and nothing when that comes to less than it would keep.
TEST(KeptMemory, AShareAskingForTheRoomLeftGetsItInWholeUnitsWithinEveryBound) {
    struct Case {
        const char* name;
        std::size_t part_others, whole_others;  // held by other shares first
        std::size_t least, most;
        std::size_t growth;
    };
    // The whole budget holds 100, the part of it 60; units of 8.
    const Case cases[] = {
        {"room in both", 0, 0, 0, 40, 40},
        {"no more than asked", 0, 0, 0, 17, 16},
        {"the part's room, in whole units", 30, 0, 0, 50, 24},
        {"the whole's room, when it has less", 0, 70, 0, 50, 24},
        {"less than it would keep", 30, 0, 32, 50, 0},
        {"no room", 60, 0, 0, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptMemory whole(100);
        KeptMemory part(60, &whole);
        KeptShare in_part(part), in_whole(whole), share(part);
        ASSERT_TRUE(in_part.resize(c.part_others));
        ASSERT_TRUE(in_whole.resize(c.whole_others));
        EXPECT_EQ(share.grow_within(c.least, c.most, 8), c.growth);
        EXPECT_EQ(share.held(), c.growth);
        EXPECT_EQ(part.kept(), c.part_others + c.growth);
        EXPECT_EQ(whole.kept(), c.part_others + c.whole_others + c.growth);
    }
}

// A bound lowered under what is kept: no share grows, and each shrinks at its own pace.
TEST(KeptMemory, ALoweredBoundStopsGrowthUntilTheSharesAreWithinIt) {
    KeptMemory kept(10);
    KeptShare a(kept), b(kept);
    ASSERT_TRUE(a.resize(6));
    ASSERT_TRUE(b.resize(4));
    kept.set_bound(5);
    EXPECT_FALSE(b.resize(5));
    EXPECT_EQ(kept.kept(), 10u);
    b.release();
    EXPECT_FALSE(b.resize(1)) << "6 are still kept over a bound of 5";
    a.release();
    EXPECT_TRUE(b.resize(5));
    EXPECT_EQ(kept.kept(), 5u);
}

// Shares asking at once never take a total past its bound, and what they give back brings
// both to zero.
TEST(KeptMemory, SharesAskingAtOnceNeverPassTheBound) {
    constexpr std::size_t kWhole = 64, kPart = 40;
    KeptMemory whole(kWhole);
    KeptMemory part(kPart, &whole);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most_whole{0}, most_part{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            if (const std::size_t now = whole.kept(); now > most_whole.load()) most_whole.store(now);
            if (const std::size_t now = part.kept(); now > most_part.load()) most_part.store(now);
        }
    });
    std::vector<std::thread> holders;
    for (int t = 0; t < 6; ++t)
        holders.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            KeptShare share(t % 2 ? part : whole);
            for (int i = 0; i < 100'000; ++i) {
                if (rng() % 4 == 0) share.release();
                else (void)share.resize(rng() % 30);
            }
        });
    for (auto& h : holders) h.join();
    stop.store(true);
    watcher.join();
    EXPECT_LE(most_whole.load(), kWhole);
    EXPECT_LE(most_part.load(), kPart);
    EXPECT_GT(most_part.load(), 0u);
    EXPECT_EQ(whole.kept(), 0u);
    EXPECT_EQ(part.kept(), 0u);
}

// The process's budget is sized from the memory it may use, within its ceiling, and the
// decode threads' part of it from the last pull: nothing before the first.
TEST(KeptMemory, TheProcesssBudgetIsASixteenthOfItsMemoryAndThePullsPartFollowsThePulls) {
    EXPECT_EQ(corvexa::util::kept_memory().bound(),
              std::min(corvexa::util::usable_memory_bytes() / 16, corvexa::util::kKeptCeiling));
    KeptMemory whole(std::size_t{1} << 30);
    KeptMemory part(0, &whole);
    KeptShare share(part);
    EXPECT_FALSE(share.resize(1)) << "nothing kept before the first pull";
    part.bound_by_pull(160 << 20);
    EXPECT_EQ(part.bound(), std::size_t{10} << 20);
    part.bound_by_pull(std::size_t{4} << 30);
    EXPECT_EQ(part.bound(), KeptMemory::kCeiling);
    part.bound_by_pull(1 << 20);
    EXPECT_EQ(part.bound(), std::size_t{64} << 10);
}

namespace kept_memory_test {
std::atomic<int> handed_back{0};
std::atomic<std::int64_t> handed_back_at{0};
void store() noexcept {
    handed_back_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    handed_back.fetch_add(1);
}
}  // namespace kept_memory_test

// A store registered with the idle thread is emptied once nothing was kept or reused for
// the idle time, never sooner, and only when something was.
TEST(KeptMemory, TheStoresAreEmptiedOnceTheLibraryWasIdle) {
    using namespace std::chrono;
    using namespace kept_memory_test;
    corvexa::util::hand_back_when_idle(store);
    const auto used = steady_clock::now();
    ASSERT_TRUE(corvexa::util::note_kept_use());
    const auto until = used + seconds(10);
    while (handed_back.load() == 0 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(handed_back.load(), 1);
    EXPECT_GE(steady_clock::time_point(steady_clock::duration(handed_back_at.load())) - used, corvexa::util::kKeptIdle);
    std::this_thread::sleep_for(corvexa::util::kKeptIdle + milliseconds(300));
    EXPECT_EQ(handed_back.load(), 1) << "nothing kept since: the idle thread waits";
}
