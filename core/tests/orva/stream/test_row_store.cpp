// Where a collection's rows live: which state each way of adding rows leads to, and that
// whatever the state the rows come out whole and in order.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/stream/row_places.hpp"
#include "corvexa/orva/stream/row_store.hpp"
#include "corvexa/util/kept/budget.hpp"
#include "corvexa/util/kept/row_pages.hpp"
#include "corvexa/util/uninit_allocator.hpp"

using corvexa::orva::stream::RowState;
using corvexa::orva::stream::RowStore;

namespace {

using Store = RowStore<std::uint64_t>;
using State = RowState;

using Rows = Store::Rows;

// A tick vector grows only by rows given: a record of plain bytes made without a value
// would hold nothing meaningful, so growing without one does not compile; a record that
// is not plain bytes is default-initialised and may.
template <class V>
concept GrowsWithoutAValue =
    requires(V v) { v.resize(std::size_t{1}); } || requires(V v) { v.emplace_back(); };
template <class V, class T>
concept GrowsByRowsGiven = requires(V v, const T& row) {
    v.push_back(row);
    v.emplace_back(row);
    v.resize(std::size_t{2}, row);
    v.reserve(std::size_t{4});
    v.insert(v.end(), &row, &row + 1);
};
static_assert(!GrowsWithoutAValue<Rows>);
static_assert(!GrowsWithoutAValue<corvexa::TickVector<corvexa::kvbe::QuoteTick>>);
static_assert(GrowsByRowsGiven<corvexa::TickVector<corvexa::kvbe::QuoteTick>, corvexa::kvbe::QuoteTick>);
static_assert(GrowsWithoutAValue<corvexa::TickVector<corvexa::kvbe::OptionContract>>);
static_assert(GrowsWithoutAValue<corvexa::util::UninitVector<corvexa::kvbe::QuoteTick>>, "the row store's own vector");

// Rows numbered from `first`, so that order and loss show in the result.
Rows numbered(std::uint64_t first, std::size_t n) {
    Rows rows(n, std::uint64_t{0});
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
        {"rows decoded in place stay in one vector within a piece", 0, {{false, 10}, {false, piece - 20}, {false, 10}},
         State::Own},
        {"rows decoded in place outgrowing a piece", 0, {{false, 10}, {false, segment - 10}}, reserved},
        {"rows decoded in place, one chunk past a segment", 0, {{false, segment + 1}}, State::Own},
        {"rows decoded in place past a segment", 0, {{false, segment - 1}, {false, 2}, {false, 3}}, reserved},
        {"in place past a segment, the reservation refused", piece / 4, {{false, segment - 1}, {false, 2}},
         State::Segments},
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
            Rows rows = numbered(next, step.rows);
            next += step.rows;
            if (step.apart) {
                store.append(std::move(rows));
            } else {
                corvexa::orva::decode::RowsOut<std::uint64_t> tail = store.tail_for(rows.size());
                for (const std::uint64_t row : rows) tail.push_back(row);
                store.commit(rows.size());
            }
            EXPECT_EQ(store.size(), next);
        }
        EXPECT_EQ(store.state(), c.held);
        const Rows all = std::move(store).take();
        EXPECT_EQ(all, numbered(0, next));
    }
}

// A lone chunk decoded apart is the result itself, and so is the reserved vector: neither
// is copied when the rows are taken.
TEST(RowStore, TheOwnVectorAndTheReservationAreTakenAsTheyAre) {
    Store lone;
    Rows rows = numbered(0, 1000);
    const std::uint64_t* data = rows.data();
    lone.append(std::move(rows));
    EXPECT_EQ(std::move(lone).take().data(), data);

    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    Store many;
    many.append(numbered(0, Store::kPieceRows));
    many.append(numbered(Store::kPieceRows, Store::kPieceRows));
    ASSERT_EQ(many.state(), State::Reserved);
    const std::uint64_t* end = many.tail_for(0).rows().data();  // where the rows held end
    many.append(numbered(2 * Store::kPieceRows, 10));
    const Rows all = std::move(many).take();
    EXPECT_EQ(all.data() + 2 * Store::kPieceRows, end);
    EXPECT_EQ(all, numbered(0, 2 * Store::kPieceRows + 10));
}

// A reservation taken holds the address space of its rows only, within a page: the rest
// of the mapping is handed back, and freeing the rows frees what is left of it.
TEST(RowStore, TheReservationTakenHoldsTheAddressSpaceOfItsRowsOnly) {
    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // mincore answers ENOMEM for a page that is not mapped.
    auto mapped = [page](const void* at) {
        unsigned char resident = 0;
        void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
        return ::mincore(start, page, &resident) == 0;
    };
    const std::size_t rows = 2 * Store::kPieceRows + 10;
    Store store;
    store.append(numbered(0, Store::kPieceRows));
    store.append(numbered(Store::kPieceRows, rows - Store::kPieceRows));
    ASSERT_EQ(store.state(), State::Reserved);
    const std::size_t kept_before = corvexa::util::kept_row_page_bytes();
    Rows all = std::move(store).take();
    EXPECT_EQ(all, numbered(0, rows));
    const auto* end = reinterpret_cast<const char*>(all.data() + rows);
    EXPECT_TRUE(mapped(end - 1));
    EXPECT_FALSE(mapped(end + page));
    EXPECT_FALSE(mapped(reinterpret_cast<const char*>(all.data()) + (std::size_t{512} << 20)));
    const void* start = all.data();
    Rows().swap(all);
    if (corvexa::util::kept_row_page_bytes() == kept_before) {
        EXPECT_FALSE(mapped(start));  // not kept for reuse
    }
}

// A taken reservation's capacity is the memory it holds, so the vector grows as any other:
// past its mapping it moves, and never writes into the address space handed back.
TEST(RowStore, ATakenReservationGrowsAsAnyVectorDoes) {
    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t rows = Store::kPieceRows + 10;
    Store store;
    store.append(numbered(0, Store::kPieceRows));
    store.append(numbered(Store::kPieceRows, rows - Store::kPieceRows));
    ASSERT_EQ(store.state(), State::Reserved);
    Rows all = std::move(store).take();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LE(all.capacity() * sizeof(std::uint64_t), (rows * sizeof(std::uint64_t) + page - 1) / page * page);
    // Grown within the capacity it reports and past it: in a child, so that on a vector
    // whose capacity were the reservation's the fault ends the child, not the tests.
    EXPECT_EXIT(
        {
            const std::size_t grown = all.capacity() + 1000;
            for (std::uint64_t i = rows; i < grown; ++i) all.push_back(i);
            std::exit(all == numbered(0, grown) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A result freed while the library is busy leaves its pages for the next reservation,
// whose rows then land in memory the process has already, within the budget; once the
// library was idle, they are handed back.
TEST(RowStore, AFreedResultsPagesServeTheNextReservationUntilTheLibraryIsIdle) {
    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    if (corvexa::util::kept_memory().bound() < (std::size_t{64} << 20)) GTEST_SKIP() << "a budget too small";
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto resident = [page](const void* at) {
        unsigned char in = 0;
        void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) / page * page);
        return ::mincore(start, page, &in) == 0 && (in & 1) != 0;
    };
    auto pulled = [] {
        const std::size_t rows = 4 * Store::kPieceRows;
        Store store;
        store.append(numbered(0, Store::kPieceRows));
        store.append(numbered(Store::kPieceRows, rows - Store::kPieceRows));
        EXPECT_EQ(store.state(), State::Reserved);
        return std::move(store).take();
    };
    corvexa::util::hand_back_idle_stores();
    ASSERT_EQ(corvexa::util::kept_row_page_bytes(), 0u);
    {
        Rows first = pulled();
        EXPECT_EQ(first, numbered(0, first.size()));
    }
    const std::size_t kept = corvexa::util::kept_row_page_bytes();
    EXPECT_GE(kept, 4 * Store::kPieceRows * sizeof(std::uint64_t) / page * page);
    {
        Store store;
        store.expect(2 * Store::kPieceRows * sizeof(std::uint64_t));  // reserved before any row is written
        ASSERT_EQ(store.state(), State::Reserved);
        EXPECT_EQ(corvexa::util::kept_row_page_bytes(), 0u) << "the kept pages went into the reservation";
        const std::uint64_t* at = store.tail_for(0).rows().data();
        EXPECT_TRUE(resident(at));
        EXPECT_TRUE(resident(at + 3 * Store::kPieceRows)) << "in memory before a row is written there";
        EXPECT_FALSE(resident(at + 5 * Store::kPieceRows));
    }
    { Rows again = pulled(); }
    EXPECT_GT(corvexa::util::kept_row_page_bytes(), 0u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (corvexa::util::kept_row_page_bytes() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(corvexa::util::kept_row_page_bytes(), 0u) << "handed back once the library was idle";
}

// A reservation's size is address space from the system, not from malloc: a size the
// system cannot map is a bad_alloc (which the store answers by halving), and one it can
// map holds rows written anywhere in it.
TEST(RowStore, ReservationsAreMappedAndARefusedOneIsABadAlloc) {
    using Alloc = corvexa::util::UninitAllocator<std::uint64_t>;
    Alloc alloc;
    EXPECT_THROW((void)alloc.allocate(std::size_t{1} << 60 >> 3), std::bad_alloc);  // 1 EiB
    const std::size_t n = Alloc::kMappedBytes / sizeof(std::uint64_t);
    std::uint64_t* p = alloc.allocate(n);
    p[0] = 1;
    p[n - 1] = 2;
    EXPECT_EQ(p[0] + p[n - 1], 3u);
    alloc.deallocate(p, n);
}

// Rows that are not plain bytes never take the reservation; they still come out in order.
TEST(RowStore, RowsWithTextsKeepToVectorsOfTheirOwn) {
    RowStore<std::string> store;
    const std::size_t piece = RowStore<std::string>::kPieceRows;
    RowStore<std::string>::Rows want;
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        RowStore<std::string>::Rows rows;
        for (std::size_t i = 0; i < piece; ++i) rows.push_back("row " + std::to_string(chunk * piece + i));
        want.insert(want.end(), rows.begin(), rows.end());
        store.append(std::move(rows));
        EXPECT_NE(store.state(), State::Reserved);
    }
    EXPECT_EQ(std::move(store).take(), want);
}

// Once room is reserved, rows written into the places RowPlaces hands out are held as they
// were written, in folding order, with copied rows between them; a place that is not
// where the rows held end is refused, and the room's end closes the places.
TEST(RowStore, RowsWrittenIntoTheirPlacesAreHeldWhereTheyWereWritten) {
    if (!corvexa::util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    const std::size_t piece = Store::kPieceRows;
    Store store;
    store.limit_reservation(4 * piece * sizeof(std::uint64_t));
    store.expect(2 * piece * sizeof(std::uint64_t));
    ASSERT_EQ(store.state(), State::Reserved);
    corvexa::orva::stream::RowPlaces& places = *store.places();
    auto write = [](void* place, std::uint64_t first, std::size_t n) {
        auto* rows = static_cast<std::uint64_t*>(place);
        for (std::size_t i = 0; i < n; ++i) rows[i] = first + i;
        return rows;
    };
    // Chunk 1's place is asked for before chunk 0's, chunk 2 is copied in.
    void* one = places.record(1, piece, false);
    EXPECT_EQ(one, nullptr);  // not asked for
    auto* zero = write(places.record(0, piece, true), 0, piece);
    auto* first = write(places.record(1, piece, true), piece, piece);
    EXPECT_EQ(first, zero + piece);
    EXPECT_FALSE(store.take_placed(first, piece));  // chunk 0 is not folded yet
    ASSERT_TRUE(store.take_placed(zero, piece));
    ASSERT_TRUE(store.take_placed(first, piece));
    store.append(numbered(2 * piece, piece / 2));
    (void)places.record(2, piece / 2, false);
    EXPECT_EQ(places.record(3, 2 * piece, true), nullptr);  // past the room: no place from here on
    EXPECT_EQ(places.record(4, 1, true), nullptr);
    store.append(numbered(2 * piece + piece / 2, 2 * piece));
    EXPECT_EQ(store.state(), State::Segments);
    const Rows all = std::move(store).take();
    EXPECT_EQ(all, numbered(0, 4 * piece + piece / 2));
}

// A decode that records its chunk before an earlier one's count is known waits for it a
// little: it gets its place once that count is recorded, none when the wait runs out, and
// none at once when the places are closed meanwhile; a place is handed out only within the
// rows ready.
TEST(RowPlaces, ALaterChunkWaitsForTheCountBeforeIt) {
    using namespace std::chrono_literals;
    using corvexa::orva::stream::RowPlaces;
    std::array<int, 100> storage{};
    int* const base = storage.data();
    auto place = [](void* p) { return static_cast<int*>(p); };
    {
        RowPlaces places(60s);
        places.open(base, sizeof(int), storage.size(), storage.size());
        auto later = std::async(std::launch::async, [&] { return place(places.record(1, 20, true)); });
        std::this_thread::sleep_for(5ms);  // most often waiting by now; either way it has its place
        EXPECT_EQ(place(places.record(0, 30, true)), base);
        EXPECT_EQ(later.get(), base + 30);
        EXPECT_EQ(place(places.record(2, 10, true)), base + 50);
    }
    {
        RowPlaces places(1ms);
        places.open(base, sizeof(int), storage.size(), storage.size());
        EXPECT_EQ(places.record(1, 20, true), nullptr);  // chunk 0 never came
        EXPECT_EQ(place(places.record(0, 30, true)), base);
        EXPECT_EQ(place(places.record(1, 20, true)), base + 30);  // its place, now known
    }
    {
        RowPlaces places(60s);
        places.open(base, sizeof(int), storage.size(), storage.size());
        const auto started = std::chrono::steady_clock::now();
        auto later = std::async(std::launch::async, [&] { return places.record(1, 20, true); });
        std::this_thread::sleep_for(5ms);
        places.close();
        EXPECT_EQ(later.get(), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(places.record(0, 30, true), nullptr);
    }
    {
        RowPlaces places(60s);  // past the rows ready a chunk has no place, and later ones may
        places.open(base, sizeof(int), 40, storage.size());
        EXPECT_EQ(place(places.record(0, 30, true)), base);
        EXPECT_EQ(places.record(1, 20, true), nullptr);
        places.ready(60);
        EXPECT_EQ(place(places.record(2, 10, true)), base + 50);
    }
    {
        RowPlaces places(60s);  // no wait without a place to hand out, or when not asked for one
        EXPECT_EQ(places.record(1, 20, true), nullptr);
        places.open(base, sizeof(int), storage.size(), storage.size());
        EXPECT_EQ(places.record(3, 20, false), nullptr);
    }
}
