// The store of kept blocks: the column buffers of a released Arrow batch serve the next
// batch, never those of a live one, and what it keeps stays within the process's budget
// and goes back once the library was idle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

#include "corvexa/columnar/c_stream.hpp"
#include "corvexa/columnar/tick_batch.hpp"
#include "corvexa/kvbe/tick.hpp"
#include "corvexa/util/blocking_pool.hpp"
#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/kept/budget.hpp"

using namespace corvexa;
using namespace corvexa::columnar;

namespace kept_blocks_test {

std::vector<kvbe::TradeTick> trades(std::size_t n) {
    std::vector<kvbe::TradeTick> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i].ms_of_day = static_cast<std::int32_t>(i);
        rows[i].price = 1.0 + static_cast<double>(i);
        rows[i].right = i % 3 ? U'C' : U'P';
    }
    return rows;
}

std::set<const void*> buffers_of(const RecordBatch& b) {
    std::set<const void*> out;
    for (const Column& c : b.columns()) {
        if (c.values.capacity() >= util::kKeptBlockMin) out.insert(c.values.data());
        if (c.data.capacity() >= util::kKeptBlockMin) out.insert(c.data.data());
    }
    return out;
}

// The batch as a consumer holds it: exported, with the release callback still to be called.
ArrowArray exported(RecordBatch batch) {
    ArrowArrayStream stream{};
    export_record_batch_stream(std::move(batch), &stream);
    ArrowArray array{};
    EXPECT_EQ(stream.get_next(&stream, &array), 0);
    stream.release(&stream);
    return array;
}

}  // namespace kept_blocks_test

TEST(KeptBlocks, ABatchReleasedByItsConsumerLendsItsBuffersToTheNextAndALiveOneNever) {
    util::KeptBlocks& columns = util::column_blocks();
    util::clear_blocks(columns);
    util::BlockingPool pool({});
    const auto rows = kept_blocks_test::trades(100'000);
    auto a = read_arrow_batch_full<kvbe::TradeTick>(rows, util::Stop::never(), &pool);
    ASSERT_TRUE(a);
    const auto of_a = kept_blocks_test::buffers_of(*a);
    ASSERT_FALSE(of_a.empty());
    ArrowArray held = kept_blocks_test::exported(std::move(*a));

    auto b = read_arrow_batch_full<kvbe::TradeTick>(rows, util::Stop::never(), &pool);
    ASSERT_TRUE(b);
    for (const void* p : kept_blocks_test::buffers_of(*b)) EXPECT_FALSE(of_a.contains(p)) << "a buffer of a live table handed out";

    held.release(&held);
    EXPECT_GE(util::kept_block_bytes(columns), of_a.size() * util::kKeptBlockMin);
    auto c = read_arrow_batch_full<kvbe::TradeTick>(rows, util::Stop::never(), &pool);
    ASSERT_TRUE(c);
    const auto of_c = kept_blocks_test::buffers_of(*c);
    EXPECT_EQ(of_c, of_a) << "every large buffer of the next batch of the same shape comes from the released one";
    for (std::size_t i = 0; i < b->columns().size(); ++i) {
        const Column& x = b->columns()[i];
        const Column& y = c->columns()[i];
        EXPECT_TRUE(x.values == y.values && x.validity == y.validity && x.data == y.data) << b->schema()[i].name;
    }
}

// The store keeps within the process's budget, which it shares: the latest freed first,
// the oldest freed to make room, and nothing once the library was idle.
TEST(KeptBlocks, KeepsWithinTheBudgetTheLatestFreedFirstAndNothingOnceIdle) {
    util::KeptMemory& budget = util::kept_memory();
    util::KeptBlocks& columns = util::column_blocks();
    util::hand_back_idle_stores();
    const std::size_t bound_before = budget.bound();
    budget.set_bound(std::size_t{8} << 20);
    const std::size_t quarter = budget.bound() / 4;
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(util::take_block(columns, quarter));
    for (void* p : blocks) util::give_block(columns, p, quarter);
    EXPECT_LE(util::kept_block_bytes(columns), budget.bound());
    EXPECT_GE(util::kept_block_bytes(columns), 3 * quarter);
    EXPECT_EQ(budget.kept(), util::kept_block_bytes(columns)) << "counted in the process's budget";
    EXPECT_EQ(util::take_block(columns, quarter), blocks.back()) << "the most recently freed block first";
    util::give_block(columns, blocks.back(), quarter);

    {
        util::KeptShare other(budget);  // another holder takes most of the budget
        const std::size_t kept = util::kept_block_bytes(columns);
        util::clear_blocks(columns);
        ASSERT_TRUE(other.resize(budget.bound() - quarter));
        void* a = util::take_block(columns, quarter);
        void* b = util::take_block(columns, quarter);
        util::give_block(columns, a, quarter);
        util::give_block(columns, b, quarter);
        EXPECT_EQ(util::kept_block_bytes(columns), quarter) << "the older freed to make room for the newer";
        EXPECT_EQ(util::take_block(columns, quarter), b);
        util::give_block(columns, b, quarter);
        EXPECT_GT(kept, 0u);
    }

    void* too_big = util::take_block(columns, budget.bound() + (64 << 10));
    util::give_block(columns, too_big, budget.bound() + (64 << 10));
    EXPECT_EQ(util::kept_block_bytes(columns), quarter) << "a block larger than the bound is freed, nothing freed for it";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (util::kept_block_bytes(columns) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(util::kept_block_bytes(columns), 0u) << "handed back once the library was idle";
    budget.set_bound(bound_before);
}
