// The keyed order as a container: random operations checked step by step against a plain
// vector of the values in order, over few and many keys, with a hash that crowds every key
// into four buckets, and with cursors that walk while values come and go under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/util/keyed_order.hpp"

namespace {

using corvexa::util::KeyedOrder;

// Every key into four buckets (and equal hashes for different keys), so finds, erases and
// the tombstones they leave are met along probe chains as long as the table holds.
struct CrowdedHash {
    std::size_t operator()(int k) const noexcept { return static_cast<std::size_t>(k & 3); }
};

// Long enough that a moved or freed value is a heap block the address sanitizer watches.
std::string value_of(int key, std::uint64_t step) {
    return "value of " + std::to_string(key) + " from step " + std::to_string(step);
}

// The values in order, each with the number of its append: a cursor is the number of the
// next value it may meet, so it meets the first value at or after it.
struct Model {
    struct Entry {
        std::uint64_t seq;
        int key;
        std::string value;
    };
    std::vector<Entry> entries;
    std::uint64_t appended = 1;

    Entry* find(int key) {
        for (auto& e : entries)
            if (e.key == key) return &e;
        return nullptr;
    }
    Entry* at_or_after(std::uint64_t seq) {
        for (auto& e : entries)
            if (e.seq >= seq) return &e;
        return nullptr;
    }
};

struct Case {
    int keys;      // keys are drawn from [0, keys)
    int steps;
    std::uint64_t seed;
};

template <class Hash>
void run_against_model(const Case& c) {
    using Order = KeyedOrder<int, std::string, Hash>;
    struct Walker {
        typename Order::Cursor real;
        std::uint64_t model = 0;  // the number of the next value it may meet
    };
    Order order;
    Model model;
    Walker walkers[2];
    std::mt19937_64 rng(c.seed);
    const auto draw = [&](std::uint64_t n) { return rng() % n; };
    // Phases that lean to appends and to erases in turn, so the size swings across the
    // compaction threshold and back, and every step of growth is met at each swing.
    const std::uint64_t phase = std::max<std::uint64_t>(400, 2 * static_cast<std::uint64_t>(c.keys));
    bool growing = true;
    std::size_t compared_at = 0;
    for (std::uint64_t step = 0; step < static_cast<std::uint64_t>(c.steps); ++step) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", step " + std::to_string(step));
        if (step % phase == 0) growing = !growing;
        const int key = static_cast<int>(draw(static_cast<std::uint64_t>(c.keys)));
        const std::uint64_t op = draw(100);
        Walker& w = walkers[draw(2)];
        if (op < 40) {
            // Append when the key is absent; otherwise erase it (which way the phase leans).
            Model::Entry* present = model.find(key);
            if (!present && (growing || draw(3) == 0)) {
                std::string v = value_of(key, step);
                std::string& added = order.append(key, v);
                ASSERT_EQ(added, v);
                model.entries.push_back({model.appended++, key, std::move(v)});
            } else if (present && (!growing || draw(3) == 0)) {
                ASSERT_TRUE(order.erase(key));
                std::erase_if(model.entries, [&](const Model::Entry& e) { return e.key == key; });
            }
        } else if (op < 48) {
            // Erase an absent key: nothing changes.
            if (!model.find(key)) {
                ASSERT_FALSE(order.erase(key));
            }
        } else if (op < 62) {
            // Find, and write through what was found: the value lives in its one place.
            std::string* found = order.find(key);
            Model::Entry* expected = model.find(key);
            ASSERT_EQ(found == nullptr, expected == nullptr) << "key " << key;
            if (found) {
                ASSERT_EQ(*found, expected->value);
                if (draw(2) == 0) {
                    *found += "+";
                    expected->value += "+";
                }
            }
            const Order& read_only = order;
            ASSERT_EQ(read_only.find(key), found);
        } else if (op < 74) {
            // A cursor's step: next, or peek (which stays).
            const bool peek = draw(3) == 0;
            auto got = peek ? order.peek(w.real) : order.next(w.real);
            Model::Entry* expected = model.at_or_after(w.model);
            ASSERT_EQ(got.has_value(), expected != nullptr);
            if (expected) {
                ASSERT_EQ(*got->first, expected->key);
                ASSERT_EQ(*got->second, expected->value);
                w.model = peek ? expected->seq : expected->seq + 1;
            } else {
                w.model = model.appended;
            }
        } else if (op < 80) {
            // The value a cursor stands on, erased: its next step meets the value after it.
            if (auto here = order.peek(w.real)) {
                const int k = *here->first;
                ASSERT_TRUE(order.erase(k));
                std::erase_if(model.entries, [&](const Model::Entry& e) { return e.key == k; });
            }
            Model::Entry* expected = model.at_or_after(w.model);
            auto got = order.peek(w.real);
            ASSERT_EQ(got.has_value(), expected != nullptr);
            if (expected) {
                ASSERT_EQ(*got->first, expected->key);
            }
        } else if (op < 84) {
            // Room asked for, at times below what is held: nothing the values show changes,
            // and the values appended within the room, and those before them, stay put.
            const std::uint64_t extra = draw(std::min<std::uint64_t>(static_cast<std::uint64_t>(c.keys), 40) + 1);
            const std::size_t room = draw(4) == 0 ? order.size() / 2 : order.size() + extra;
            order.reserve(room);
            std::vector<std::pair<int, const std::string*>> places;
            for (const auto& e : model.entries) places.emplace_back(e.key, order.find(e.key));
            for (std::uint64_t tries = 0; tries < 4 * extra && order.size() < room; ++tries) {
                const int k = static_cast<int>(draw(static_cast<std::uint64_t>(c.keys)));
                if (model.find(k)) continue;
                std::string v = value_of(k, step);
                order.append(k, v);
                model.entries.push_back({model.appended++, k, std::move(v)});
                places.emplace_back(k, order.find(k));
            }
            for (const auto& [k, at] : places) ASSERT_EQ(order.find(k), at) << "value " << k << " moved within the room";
        } else if (op < 86) {
            walkers[draw(2)] = Walker{};  // a cursor started afresh meets every value
        } else if (op < 87 && draw(4) == 0) {
            order.clear();
            model.entries.clear();
        }
        ASSERT_EQ(order.size(), model.entries.size());
        ASSERT_EQ(order.empty(), model.entries.empty());
        // The whole order now and then (every step would make the few-key cases quadratic
        // in nothing but the check).
        if (step - compared_at >= 16 || model.entries.size() < 20) {
            compared_at = step;
            std::vector<std::pair<int, const std::string*>> seen;
            const Order& read_only = order;
            read_only.for_each([&](int k, const std::string& v) { seen.emplace_back(k, &v); });
            ASSERT_EQ(seen.size(), model.entries.size());
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i].first != model.entries[i].key || *seen[i].second != model.entries[i].value)
                    FAIL() << "at " << i << ": " << seen[i].first << " " << *seen[i].second << ", expected "
                           << model.entries[i].key << " " << model.entries[i].value;
            }
        }
    }
    // Growth, rehashes and compactions stay amortised constant under any mix of the above.
    EXPECT_LE(order.moved(), 16u * static_cast<std::uint64_t>(c.steps));
}

}  // namespace

TEST(KeyedOrder, AgreesWithAPlainVectorUnderRandomOperations) {
    // Eight keys churn below the compaction size, reusing the index's tombstones; a hundred
    // cross it; two thousand grow the index and the slots many times over.
    const Case cases[] = {{8, 6000, 1}, {8, 6000, 2}, {100, 8000, 3}, {100, 8000, 4}, {2000, 16000, 5}};
    for (const Case& c : cases) {
        run_against_model<std::hash<int>>(c);
        if (HasFailure()) return;
    }
}

TEST(KeyedOrder, AgreesWithAPlainVectorWhenEveryKeyHashesToFourBuckets) {
    const Case cases[] = {{8, 6000, 11}, {100, 8000, 12}, {400, 8000, 13}};
    for (const Case& c : cases) {
        run_against_model<CrowdedHash>(c);
        if (HasFailure()) return;
    }
}
