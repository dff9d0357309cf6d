// The bound on memory kept for the next use: a holder keeps what it asks for while the
// total stays within the bound, and otherwise hands back all it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <random>
#include <thread>
#include <vector>

#include "corvexa/util/kept_memory.hpp"

using corvexa::util::KeptMemory;

TEST(KeptMemory, KeepsWithinItsBoundAndOtherwiseHandsBackAllTheHolderHeld) {
    struct Step {
        int holder;
        std::size_t ask;
        std::size_t keeps;  // what keep() returns
        std::size_t total;  // kept() afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"within the bound", {{0, 3, 3, 3}, {1, 4, 4, 7}}},
        {"up to the bound exactly", {{0, 6, 6, 6}, {1, 4, 4, 10}}},
        {"one that would pass it keeps nothing", {{0, 6, 6, 6}, {1, 5, 0, 6}}},
        {"growing a share counts only the growth", {{0, 6, 6, 6}, {0, 10, 10, 10}}},
        {"a share that outgrows the bound goes back whole", {{0, 6, 6, 6}, {1, 3, 3, 9}, {0, 8, 0, 3}}},
        {"shrinking a share", {{0, 6, 6, 6}, {0, 2, 2, 2}, {1, 8, 8, 10}}},
        {"asking for more than the bound alone", {{0, 11, 0, 0}}},
        {"asking for nothing", {{0, 4, 4, 4}, {0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptMemory kept(10);
        std::size_t held[2] = {0, 0};
        for (const Step& s : c.steps) {
            held[s.holder] = kept.keep(held[s.holder], s.ask);
            EXPECT_EQ(held[s.holder], s.keeps);
            EXPECT_EQ(kept.kept(), s.total);
        }
        kept.give_back(held[0]);
        kept.give_back(held[1]);
        EXPECT_EQ(kept.kept(), 0u);
    }
}

// A bound lowered under what is kept: no holder keeps more, and each that asks again gives
// its share back, until the total is within the new bound.
TEST(KeptMemory, ALoweredBoundTakesEffectAsHoldersAskAgain) {
    KeptMemory kept(10);
    std::size_t a = kept.keep(0, 6), b = kept.keep(0, 4);
    ASSERT_EQ(kept.kept(), 10u);
    kept.set_bound(5);
    b = kept.keep(b, 4);  // 6 + 4 > 5
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(kept.kept(), 6u);
    a = kept.keep(a, 6);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(kept.kept(), 0u);
    b = kept.keep(b, 5);
    EXPECT_EQ(b, 5u);
    kept.give_back(b);
    EXPECT_EQ(kept.kept(), 0u);
}

// Holders asking at once never take the total past the bound, and what they give back
// brings it to zero.
TEST(KeptMemory, HoldersAskingAtOnceNeverPassTheBound) {
    constexpr std::size_t kBound = 64;
    KeptMemory kept(kBound);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            const std::size_t now = kept.kept();
            if (now > most.load()) most.store(now);
        }
    });
    std::vector<std::thread> holders;
    for (int t = 0; t < 6; ++t)
        holders.emplace_back([&kept, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::size_t held = 0;
            for (int i = 0; i < 100'000; ++i) {
                if (rng() % 4 == 0) {
                    kept.give_back(held);
                    held = 0;
                } else {
                    held = kept.keep(held, rng() % 40);
                }
            }
            kept.give_back(held);
        });
    for (auto& h : holders) h.join();
    stop.store(true);
    watcher.join();
    EXPECT_LE(most.load(), kBound);
    EXPECT_GT(most.load(), 0u);
    EXPECT_EQ(kept.kept(), 0u);
}
