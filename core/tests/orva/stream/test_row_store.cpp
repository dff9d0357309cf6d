// Where a collection's rows live: which state each way of adding rows leads to, and that
// whatever the state the rows come out whole and in order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "corvexa/orva/stream/row_store.hpp"
#include "corvexa/util/release_pages.hpp"

using corvexa::orva::stream::RowState;
using corvexa::orva::stream::RowStore;

namespace {

using Store = RowStore<std::uint64_t>;
using State = RowState;

// Rows numbered from `first`, so that order and loss show in the result.
std::vector<std::uint64_t> numbered(std::uint64_t first, std::size_t n) {
    std::vector<std::uint64_t> rows(n);
    std::iota(rows.begin(), rows.end(), first);
    return rows;
}

// One step of feeding a store: rows decoded apart (append) or by the store's decoder
// (tail_for, then appended there).
struct Step {
    bool apart;
    std::size_t rows;
};

}  // namespace

TEST(RowStore, EachWayOfAddingRowsEndsInItsStateWithEveryRowInOrder) {
    const std::size_t piece = Store::kPieceRows, segment = Store::kSegmentRows;
    const bool reservable = corvexa::util::untouched_memory_is_free();
    const State reserved = reservable ? State::Reserved : State::Segments;
    struct Case {
        const char* name;
        std::size_t limit_rows;  // 0: the default reservation
        std::vector<Step> steps;
        State held;
    };
    const Case cases[] = {
        {"nothing", 0, {}, State::Own},
        {"one chunk apart, however large", 0, {{true, 3 * piece}}, State::Own},
        {"small chunks apart", 0, {{true, 10}, {true, piece - 20}, {true, 10}}, State::Own},
        {"chunks apart outgrowing a piece", 0, {{true, piece / 2}, {true, piece / 2}, {true, 10}}, reserved},
        {"large chunks apart", 0, {{true, 2 * piece}, {true, 3 * piece}, {true, 5}}, reserved},
        {"the reservation outgrown", 2 * piece, {{true, piece}, {true, piece / 2}, {true, piece}, {true, 7}},
         State::Segments},
        {"no room for the rows held", piece / 4, {{true, piece}, {true, piece}}, State::Segments},
        {"rows decoded in place stay in one vector while it is small", 0, {{false, 10}, {false, segment - 10}},
         State::Own},
        {"rows decoded in place past a segment", 0, {{false, segment - 1}, {false, 2}, {false, 3}}, State::Segments},
        {"in place, then apart", 0, {{false, piece}, {true, piece}, {false, piece}}, reserved},
        {"in place past the reservation", 4 * piece, {{true, piece}, {true, piece}, {false, 2 * segment}},
         State::Segments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        if (c.limit_rows > 0) store.limit_reservation(c.limit_rows * sizeof(std::uint64_t));
        std::uint64_t next = 0;
        for (const Step& step : c.steps) {
            std::vector<std::uint64_t> rows = numbered(next, step.rows);
            next += step.rows;
            if (step.apart) {
                store.append(std::move(rows));
            } else {
                std::vector<std::uint64_t>& tail = store.tail_for(rows.size());
                tail.insert(tail.end(), rows.begin(), rows.end());
            }
            EXPECT_EQ(store.size(), next);
        }
        EXPECT_EQ(store.state(), c.held);
        const std::vector<std::uint64_t> all = std::move(store).take();
        EXPECT_EQ(all, numbered(0, next));
    }
}

// A lone chunk decoded apart is the result itself, and so is the reserved vector: neither
// is copied when the rows are taken.
TEST(RowStore, TheOwnVectorAndTheReservationAreTakenAsTheyAre) {
    Store lone;
    std::vector<std::uint64_t> rows = numbered(0, 1000);
    const std::uint64_t* data = rows.data();
    lone.append(std::move(rows));
    EXPECT_EQ(std::move(lone).take().data(), data);

    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    Store many;
    many.append(numbered(0, Store::kPieceRows));
    many.append(numbered(Store::kPieceRows, Store::kPieceRows));
    ASSERT_EQ(many.state(), State::Reserved);
    const std::uint64_t* reserved = many.tail_for(0).data();
    many.append(numbered(2 * Store::kPieceRows, 10));
    const std::vector<std::uint64_t> all = std::move(many).take();
    EXPECT_EQ(all.data(), reserved);
    EXPECT_EQ(all, numbered(0, 2 * Store::kPieceRows + 10));
}

// Rows that are not plain bytes never take the reservation; they still come out in order.
TEST(RowStore, RowsWithTextsKeepToVectorsOfTheirOwn) {
    RowStore<std::string> store;
    const std::size_t piece = RowStore<std::string>::kPieceRows;
    std::vector<std::string> want;
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < piece; ++i) rows.push_back("row " + std::to_string(chunk * piece + i));
        want.insert(want.end(), rows.begin(), rows.end());
        store.append(std::move(rows));
        EXPECT_NE(store.state(), State::Reserved);
    }
    EXPECT_EQ(std::move(store).take(), want);
}
