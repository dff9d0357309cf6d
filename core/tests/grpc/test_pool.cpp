// The choice of channel: fewest requests in flight, ties to the rotating cursor.
#include <gtest/gtest.h>

#include "corvexa/grpc/pool.hpp"

using namespace corvexa::grpc;

namespace {

std::vector<InFlightCounter> counters(std::vector<std::uint64_t> counts) {
    std::vector<InFlightCounter> out;
    for (auto c : counts) out.push_back(std::make_shared<std::atomic<std::uint64_t>>(c));
    return out;
}

std::vector<std::uint64_t> counts(const std::vector<InFlightCounter>& cs) {
    std::vector<std::uint64_t> out;
    for (const auto& c : cs) out.push_back(c->load());
    return out;
}

}  // namespace

TEST(Pool, PicksTheLeastLoadedChannel) {
    struct Case {
        std::vector<std::uint64_t> counts;
        std::uint64_t start;
        std::size_t picked;
    };
    for (const Case& c : {Case{{2, 0, 0}, 0, 1}, Case{{2, 0, 0}, 2, 2}, Case{{2, 0, 0}, 5, 2},
                          Case{{1, 0, 1, 0}, 2, 3}, Case{{0, 0, 0}, 1, 1}, Case{{3, 1, 2}, 2, 1},
                          Case{{5}, 7, 0}}) {
        auto cs = counters(c.counts);
        std::atomic<std::uint64_t> cursor{c.start};
        EXPECT_EQ(claim_least_loaded(cs, cursor), c.picked);
        EXPECT_EQ(cursor.load(), c.start + 1);
        auto after = c.counts;
        ++after[c.picked];
        EXPECT_EQ(counts(cs), after);
    }
}

TEST(Pool, EqualLoadsRotateAndTheCursorWraps) {
    auto cs = counters({0, 0, 0});
    std::atomic<std::uint64_t> cursor{UINT64_MAX};
    std::vector<std::size_t> picked;
    for (int i = 0; i < 4; ++i) {
        const std::size_t k = claim_least_loaded(cs, cursor);
        picked.push_back(k);
        cs[k]->fetch_sub(1);  // the lease dropped before the next call
    }
    // 2^64-1 mod 3 = 0, then the cursor wraps to 0: 0, 0, 1, 2.
    EXPECT_EQ(picked, (std::vector<std::size_t>{0, 0, 1, 2}));
    EXPECT_EQ(cursor.load(), 3u);
}

TEST(Pool, ConcurrentClaimsAllReturnToZero) {
    auto cs = counters({0, 0, 0, 0});
    std::atomic<std::uint64_t> cursor{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                const std::size_t k = claim_least_loaded(cs, cursor);
                cs[k]->fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counts(cs), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

TEST(Pool, EmptyListIsRefused) {
    try {
        ChannelPool::from_channels({});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ChannelPool must hold at least one Channel");
    }
}
