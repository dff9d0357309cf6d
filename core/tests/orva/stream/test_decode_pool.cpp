// What a decode pool thread keeps of its chunk buffer once it runs out of work: the pages
// of its last large chunk, counted within its part of the process's budget, handed back
// after the idle time with nothing to do.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
