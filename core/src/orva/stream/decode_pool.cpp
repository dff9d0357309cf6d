#include "corvexa/orva/stream/decode_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvexa/util/kept_memory.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::orva::stream {

namespace {

// How long a pool thread keeps its chunk buffer once it has nothing to do: long enough
// for the next pull of a program that pulls in a loop, short enough that one that pulled
// once has the memory back soon.
constexpr std::chrono::milliseconds kKeptIdle{1000};

class DecodePool {
public:
    explicit DecodePool(std::size_t workers) : owner_(::getpid()) {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                util::SizedThread("corvexa-decode", util::kLibraryThreadStack, [this] { work(); }).detach();
                ++started_;
            } catch (const std::system_error&) {
                break;  // fewer threads; the callers decode what is left
            }
        }
    }

    std::size_t workers() const noexcept { return ::getpid() == owner_ ? started_ : 0; }

    bool submit(std::shared_ptr<PooledJob> job) {
        // A forked child has none of the threads, and the lock may have been held by one
        // of them at the fork: it never touches either.
        if (started_ == 0 || ::getpid() != owner_) return false;
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

private:
    void work() {
        decode::ChunkView& scratch = thread_chunk_scratch();  // its thread-local data made while the pool starts
        std::size_t kept = 0;  // this thread's share of util::kept_memory()
        for (;;) {
            std::shared_ptr<PooledJob> job;
            {
                std::unique_lock lk(mu_);
                const auto queued = [this] { return !queue_.empty(); };
                if (kept > 0 && !cv_.wait_for(lk, kKeptIdle, queued)) {
                    lk.unlock();
                    give_back(scratch, kept);
                    continue;
                }
                cv_.wait(lk, queued);
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            if (job->claim()) {
                job->run();
                job->complete();
            }
            // Between chunks of a busy pull the buffer is touched again at once; once the
            // queue is empty, it is kept for the next chunk or pull within the process's
            // bound, else handed back.
            bool idle = false;
            {
                std::lock_guard lk(mu_);
                idle = queue_.empty();
            }
            if (idle) {
                kept = util::kept_memory().keep(kept, scratch.spare_bytes());
                if (kept == 0) scratch.release_spare();
            }
        }
    }

    static void give_back(decode::ChunkView& scratch, std::size_t& kept) noexcept {
        scratch.release_spare();
        util::kept_memory().give_back(std::exchange(kept, 0));
    }

    const pid_t owner_;
    std::size_t started_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<PooledJob>> queue_;
};

DecodePool& pool() {
    // Never destroyed: its threads wait on it until the process ends.
    static DecodePool* const p = [] {
        return new DecodePool(std::clamp<std::size_t>(util::thread_cpus() - 1, 1, 4));
    }();
    return *p;
}

}  // namespace

decode::ChunkView& thread_chunk_scratch() {
    thread_local decode::ChunkView scratch;
    return scratch;
}

std::size_t decode_pool_workers() noexcept { return pool().workers(); }

void start_decode_pool() { (void)pool(); }

bool submit_to_decode_pool(std::shared_ptr<PooledJob> job) { return pool().submit(std::move(job)); }

}  // namespace corvexa::orva::stream
