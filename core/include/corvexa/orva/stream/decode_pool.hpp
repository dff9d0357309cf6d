#pragma once
// A few process-wide threads that decode response chunks while the event loop goes on
// receiving. Work is lent, never handed over: whoever needs a job's result and finds it
// not yet started runs it itself, so a pull never waits on a pool thread that has not
// begun; it only waits for one that is already decoding that very chunk.
//
// The threads run at the event loop's own priority: below it, a machine busy with other
// work left them almost no time, and the pull fell back to decoding one chunk at a time
// on the loop. The loop still receives between chunks, as it waits on the network far
// more than it runs, and it decodes whatever the pool has not picked up.
#include <atomic>
#include <cstddef>
#include <memory>

#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/transport.hpp"

namespace corvexa::orva::stream {

// One unit of lent work. run() is called at most once, by a pool thread or by the
// thread that needs the result (run_or_wait).
class PooledJob {
public:
    virtual ~PooledJob() = default;

    // Takes the job if nobody has: true means the caller must run() it and complete().
    bool claim() noexcept {
        int expected = kQueued;
        return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
    }
    bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

    // Runs the job here when nobody has started it, else waits until whoever did ends it.
    void run_or_wait() noexcept {
        if (claim()) {
            run();
            complete();
            return;
        }
        wait_done();
    }

    // Makes sure the job never runs again and is not running: taken back when still
    // queued, waited for when running. Returns whether it completed.
    bool withdraw() noexcept {
        if (claim()) return false;
        wait_done();
        return true;
    }

    virtual void run() noexcept = 0;
    void complete() noexcept {
        state_.store(kDone, std::memory_order_release);
        state_.notify_all();
    }

private:
    void wait_done() noexcept {
        for (int s = state_.load(std::memory_order_acquire); s != kDone; s = state_.load(std::memory_order_acquire))
            state_.wait(s, std::memory_order_acquire);
    }

    static constexpr int kQueued = 0;
    static constexpr int kRunning = 1;
    static constexpr int kDone = 2;
    std::atomic<int> state_{kQueued};
};

// The number of pool threads: decode_pool_size() of the CPUs the library sizes its threads
// by (util::thread_cpus(): those the process may run on, fewer under an address-space cap)
// and of whether the process has such a cap. None in a child process forked from one that
// had started them.
//
// A pool thread that runs out of work keeps its chunk buffer's pages within
// util::kept_chunk_buffers()'s bound, and hands them back after util::kKeptIdle with
// nothing to do.
std::size_t decode_pool_workers() noexcept;

// The pool's size for `cpus` CPUs: as many threads as CPUs up to three of them, one fewer
// from four CPUs on or under an address-space cap; at least one, at most four.
std::size_t decode_pool_size(std::size_t cpus, bool address_space_capped) noexcept;

// Starts the pool's threads now, when they are not running yet (the first submit starts
// them otherwise). A client starts them when it is made, so that a pull never starts a
// thread, whose stack and thread-local data are then allocated, while memory may be short.
void start_decode_pool();

// Queues `job` for the pool; false when there is no pool in this process (the caller
// then runs it itself).
bool submit_to_decode_pool(std::shared_ptr<PooledJob> job);

// Helpers that read a large chunk's rows in parts on the pool's threads, as many parts
// as the pool has threads (decode/row_parts.hpp): a part no pool thread has begun when
// the caller needs it is read by the caller. Without a pool in this process, a part each.
decode::RowHelpers& decode_pool_helpers() noexcept;

// The chunk view a pool thread decodes lent chunks into; kept between chunks. A thread
// that finds nothing queued hands back what a full-size chunk needed of its buffer
// (ChunkView::release_spare), so an idle pool keeps little resident.
decode::ChunkView& thread_chunk_scratch();

}  // namespace corvexa::orva::stream
