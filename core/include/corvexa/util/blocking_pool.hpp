#pragma once
// Threads for jobs that block (file I/O, calls into foreign code, handlers that wait). Every
// submitted job gets a thread of its own: an idle one if there is one, else a new one, up to
// `max_threads`; only beyond that cap do jobs queue. A job may therefore hold its thread for
// a whole call and wait for another job without deadlock. Threads idle for `keep_alive`
// retire. Jobs must not throw (an escaped exception is dropped).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::util {

class ThreadStarted;

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10'000};
        std::string thread_name = "corvexa-block";  // the OS keeps at most 15 bytes
        // Threads start_kept() starts that stay for the pool's life however long they idle:
        // a job then always has a thread to queue for, even once the process can start no
        // new one (short of memory, of address space or of threads).
        std::size_t kept_threads = 0;
    };

    explicit BlockingPool(Options options);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();  // shutdown()

    // Runs `job` on a pool thread. Fails with an Io error after shutdown, when no thread
    // exists and none can be started, or when the job cannot be queued for want of memory;
    // the job is then destroyed unrun.
    VoidResult submit(std::move_only_function<void()> job);

    // Starts the kept threads. Fails as submit() does when one cannot start; those started
    // stay, and the pool goes on starting threads on demand.
    VoidResult start_kept();

    // Refuses new jobs, destroys the queued ones unrun, asks the running ones to stop
    // (stop_token()) and waits for them to end. Must not be called from one of the pool's
    // own jobs.
    void shutdown();
    // The same, waiting for running jobs until `deadline` at the most (none: without end).
    // False when some still run then; their threads are joined by a later shutdown.
    bool shutdown_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Stop is requested when a shutdown begins, before it waits: a long job that watches
    // the token (a download) ends at its next check instead of holding the shutdown, and
    // with it the process's exit, to the job's own end.
    std::stop_token stop_token() const noexcept { return stop_.get_token(); }

    bool owns_current_thread() const;
    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    using ThreadList = std::list<std::thread>;
    void run_worker(ThreadList::iterator self, ThreadStarted& started);
    void retire_locked(ThreadList::iterator self) noexcept;
    bool enqueue_locked(std::move_only_function<void()>& job);
    // Starts one more thread; its error code when the system refuses it.
    std::optional<std::error_code> start_thread_locked();
    ThreadList take_exited_locked();

    const Options options_;
    mutable util::Mutex mu_;
    util::CondVar work_cv_;
    std::deque<std::move_only_function<void()>> queue_;
    ThreadList threads_;               // live threads
    ThreadList exited_;                // retired threads not yet joined, moved from threads_ by
                                       // splice: retiring allocates nothing
    std::size_t idle_ = 0;             // threads waiting for work and not yet claimed
    std::size_t claimed_ = 0;          // idle threads woken for a job who have not taken it yet
    bool shutdown_ = false;
    std::stop_source stop_;
};

// Runs `job(0)` … `job(count - 1)` and returns when all have ended: job 0 on the calling
// thread, the others on `pool` (each where the pool cannot take it, and all of them without
// a pool, on the calling thread after job 0). For work split in a few large parts; `job`
// must not throw and is called concurrently from different threads.
template <class Job>
void run_split(BlockingPool* pool, std::size_t count, Job& job) {
    if (count == 0) return;
    std::vector<std::size_t> inline_parts;
    std::latch done(static_cast<std::ptrdiff_t>(count - 1));
    for (std::size_t k = 1; k < count; ++k) {
        if (pool != nullptr && pool->submit([&job, &done, k] {
                job(k);
                done.count_down();
            }))
            continue;
        inline_parts.push_back(k);
    }
    job(std::size_t{0});
    for (const std::size_t k : inline_parts) {
        job(k);
        done.count_down();
    }
    done.wait();
}

// Runs `job(0)` … `job(count - 1)` on `threads` threads placed as run_split places them,
// each taking the next task nobody has taken yet, in order, until none is left: the tasks
// put first start first, and a thread held by a long task takes fewer of the others.
template <class Job>
void run_taken(BlockingPool* pool, std::size_t threads, std::size_t count, Job&& job) {
    std::atomic<std::size_t> next{0};
    auto take = [&](std::size_t) {
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < count;
             k = next.fetch_add(1, std::memory_order_relaxed))
            job(k);
    };
    run_split(pool, std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(count, 1)), take);
}

}  // namespace corvexa::util
