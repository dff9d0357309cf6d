// What a decode pool thread keeps of its chunk buffer once it runs out of work: the pages
// of its last large chunk, counted within its part of the process's budget, handed back
// after the idle time with nothing to do. And the parts of a table's rows the pool reads
// beside a decode.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/util/kept/budget.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::orva;
using namespace corvexa::orva::test;
using namespace std::chrono_literals;

namespace {

class DecodeIntoThreadScratch final : public stream::PooledJob {
public:
    explicit DecodeIntoThreadScratch(const proto::ResponseData& chunk) : chunk_(chunk) {}
    void run() noexcept override {
        ok = decode::decode_chunk_view_in_place(chunk_, 16 << 20, stream::thread_chunk_scratch()).has_value();
    }
    bool ok = false;

private:
    const proto::ResponseData& chunk_;
};

bool kept_falls_to_zero_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (util::kept_chunk_buffers().kept() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// The pool's size on every machine, whatever CPUs this one has: a thread per CPU up to
// three, one fewer from four CPUs on and under an address-space cap, one at least and
// four at most.
TEST(DecodePool, IsSizedFromTheCpusAndTheAddressSpaceCap) {
    struct Case {
        std::size_t cpus;
        std::size_t uncapped;
        std::size_t capped;
    };
    constexpr Case kCases[] = {
        {0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 2}, {4, 3, 3}, {5, 4, 4}, {6, 4, 4}, {7, 4, 4}, {64, 4, 4},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(stream::decode_pool_size(c.cpus, false), c.uncapped) << c.cpus << " CPUs";
        EXPECT_EQ(stream::decode_pool_size(c.cpus, true), c.capped) << c.cpus << " CPUs under a cap";
    }
}

TEST(DecodePool, KeepsChunkBuffersWithinTheBoundAndHandsThemBackWhenIdle) {
    ASSERT_GE(stream::decode_pool_workers(), 1u);
    util::KeptMemory& kept = util::kept_chunk_buffers();
    ASSERT_TRUE(kept_falls_to_zero_within(3s));  // what earlier tests left has gone back
    const std::size_t bound_before = kept.bound();
    kept.set_bound(8 << 20);

    // Each chunk announces 3 MiB: 2 MiB past a buffer's first, more than the bound holds
    // for every thread at once on a machine of five CPUs or more.
    const proto::ResponseData chunk =
        zstd_chunk(encode(table({std::string(3 * decode::ZSTD_INITIAL_BUFFER_CAPACITY, 'h')}, {})));
    std::vector<std::shared_ptr<DecodeIntoThreadScratch>> jobs;
    for (std::size_t i = 0; i < 4 * stream::decode_pool_workers(); ++i) {
        jobs.push_back(std::make_shared<DecodeIntoThreadScratch>(chunk));
        ASSERT_TRUE(stream::submit_to_decode_pool(jobs.back()));
    }
    std::size_t most = 0;
    for (const auto& job : jobs)
        while (!job->done()) {
            most = std::max(most, kept.kept());
            std::this_thread::yield();
        }
    for (const auto& job : jobs) EXPECT_TRUE(job->ok);
    std::this_thread::sleep_for(50ms);  // the last threads done count their buffers
    most = std::max(most, kept.kept());
    EXPECT_LE(most, kept.bound());
    EXPECT_GT(kept.kept(), 0u);  // kept while the pool is idle, not handed back at once

    EXPECT_TRUE(kept_falls_to_zero_within(3s));
    kept.set_bound(bound_before);
}

// Every part is read once, on the calling thread or a pool thread, under the caller's
// stop; a failure is rethrown once every part has ended, the lowest part's.
TEST(DecodePool, ReadsEachPartOnceUnderTheCallersStopAndRethrowsTheLowestFailure) {
    decode::RowHelpers& helpers = stream::decode_pool_helpers();
    ASSERT_GE(helpers.width(), 1u);
    struct Reads {
        std::array<std::atomic<int>, decode::kMaxRowParts> times{};
        std::array<bool, decode::kMaxRowParts> fails{};
        std::array<std::atomic<bool>, decode::kMaxRowParts> stopped{};
    };
    const auto read = [](void* context, std::size_t i) {
        auto& reads = *static_cast<Reads*>(context);
        reads.times[i].fetch_add(1);
        std::this_thread::sleep_for(2ms);  // long enough for a pool thread to take a part
        const std::stop_token* stop = decode::decode_stop();
        reads.stopped[i] = stop && stop->stop_requested();
        if (reads.fails[i]) throw std::runtime_error(std::to_string(i));
    };
    constexpr std::size_t kParts = decode::kMaxRowParts;
    for (int round = 0; round < 20; ++round) {
        Reads reads;
        helpers.run_parts(kParts, read, &reads);
        for (std::size_t i = 0; i < kParts; ++i) EXPECT_EQ(reads.times[i].load(), 1) << i;
    }
    Reads failing;
    failing.fails[2] = failing.fails[3] = true;
    try {
        helpers.run_parts(kParts, read, &failing);
        ADD_FAILURE() << "no failure rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "2");
    }
    for (std::size_t i = 0; i < kParts; ++i) EXPECT_LE(failing.times[i].load(), 1) << i;

    std::stop_source stop;
    stop.request_stop();
    const std::stop_token token = stop.get_token();
    const decode::StopScope scope(token);
    Reads stopped;
    helpers.run_parts(kParts, read, &stopped);
    for (std::size_t i = 0; i < kParts; ++i) {
        EXPECT_EQ(stopped.times[i].load(), 1) << i;
        EXPECT_TRUE(stopped.stopped[i].load()) << i;
    }
}
