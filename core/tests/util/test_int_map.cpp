#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "corvexa/util/int_map.hpp"

using corvexa::util::IntMap;

namespace {

// The same inserts, updates and lookups as an ordered map, across many growths, with
// keys that collide in the low bits, zero and the largest key there may be.
TEST(IntMap, AgreesWithAnOrderedMapAcrossGrowth) {
    IntMap<std::int64_t> map;
    std::map<std::uint64_t, std::int64_t> model;
    std::mt19937_64 rng(7);  // NOLINT(bugprone-random-generator-seed): a failure must repeat
    const auto key_of = [&](std::uint64_t i) -> std::uint64_t {
        switch (i % 4) {
            case 0: return i << 32;                     // equal low bits
            case 1: return i;
            case 2: return IntMap<int>::kNoKey - 1 - i;  // at the top of the range
            default: return rng() % 5000;               // repeats
        }
    };
    for (std::uint64_t i = 0; i < 20000; ++i) {
        const std::uint64_t k = key_of(i);
        map[k] += static_cast<std::int64_t>(i);
        model[k] += static_cast<std::int64_t>(i);
    }
    EXPECT_EQ(map.size(), model.size());
    for (const auto& [k, v] : model) {
        const std::int64_t* got = map.find(k);
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(*got, v) << k;
    }
    for (std::uint64_t k : {std::uint64_t{3} << 40, std::uint64_t{123456789}, IntMap<int>::kNoKey - 30000})
        if (!model.contains(k)) {
            EXPECT_EQ(map.find(k), nullptr) << k;
        }
    const IntMap<std::int64_t>& shown = map;
    EXPECT_EQ(*shown.find(0), model.at(0));
}

TEST(IntMap, ClearReleasesWhatTheValuesOwnAndTheMapFillsAgain) {
    IntMap<std::shared_ptr<int>> map;
    EXPECT_EQ(map.find(1), nullptr);
    auto owned = std::make_shared<int>(5);
    for (std::uint64_t k = 0; k < 100; ++k) map[k] = owned;
    EXPECT_EQ(owned.use_count(), 101);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(map.find(7), nullptr);
    map[7] = owned;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(**map.find(7), 5);
}

}  // namespace
