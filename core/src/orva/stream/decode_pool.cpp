#include "corvexa/orva/stream/decode_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/util/kept/budget.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::orva::stream {

namespace {

class DecodePool {
public:
    explicit DecodePool(std::size_t workers) : owner_(::getpid()) {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                util::SizedThread("corvexa-decode", util::kLibraryThreadStack, [this] { work(); }).detach();
                ++started_;
            } catch (const std::system_error&) {
                break;  // fewer threads; the callers decode what is left
            } catch (const std::bad_alloc&) {
                // The same, short of memory for the start: the threads started already work
                // on this pool, which must then be made whole rather than fail.
                break;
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
        // Its thread-local view made while the pool starts. A thread refused the memory for
        // it takes no job: a job no thread claims is decoded by its collection.
        decode::ChunkView* made = nullptr;
        try {
            made = &thread_chunk_scratch();
        } catch (const std::bad_alloc&) {
            return;
        }
        decode::ChunkView& scratch = *made;
        util::KeptShare kept(util::kept_chunk_buffers());  // what this thread keeps of its buffer
        for (;;) {
            std::shared_ptr<PooledJob> job;
            {
                std::unique_lock lk(mu_);
                const auto queued = [this] { return !queue_.empty(); };
                // Idle for util::kKeptIdle, it hands back what it kept.
                if (kept.held() > 0 && !cv_.wait_for(lk, util::kKeptIdle, queued)) {
                    lk.unlock();
                    scratch.release_spare();
                    kept.release();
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
            if (idle && !kept.resize(scratch.spare_bytes())) {
                scratch.release_spare();
                kept.release();
            }
        }
    }

    const pid_t owner_;
    std::size_t started_ = 0;
    util::Mutex mu_;
    util::CondVar cv_;
    std::deque<std::shared_ptr<PooledJob>> queue_;
};

std::size_t pool_size() noexcept {
    return decode_pool_size(util::thread_cpus(), util::address_space_cap().has_value());
}

DecodePool& pool() {
    // Never destroyed: its threads wait on it until the process ends.
    static DecodePool* const p = [] { return new DecodePool(pool_size()); }();
    return *p;
}

// One part of a table's rows, lent to the pool.
class RowPart final : public PooledJob {
public:
    RowPart(void (*part)(void*, std::size_t), void* context, std::size_t i, const std::stop_token* stop) noexcept
        : part_(part), context_(context), i_(i), stop_(stop) {}

    void run() noexcept override {
        try {
            std::optional<decode::StopScope> scope;
            if (stop_ != nullptr) scope.emplace(*stop_);
            part_(context_, i_);
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    const std::exception_ptr& error() const noexcept { return error_; }

private:
    void (*part_)(void*, std::size_t);
    void* context_;
    std::size_t i_;
    const std::stop_token* stop_;
    std::exception_ptr error_;
};

class PoolRowHelpers final : public decode::RowHelpers {
public:
    std::size_t width() const noexcept override { return std::max<std::size_t>(pool().workers(), 1); }

    void run_parts(std::size_t parts, void (*part)(void*, std::size_t), void* context) override {
        const std::stop_token* stop = decode::decode_stop();
        std::vector<std::shared_ptr<RowPart>> lent;
        try {
            lent.reserve(parts - 1);
            for (std::size_t i = 1; i < parts; ++i) {
                lent.push_back(std::make_shared<RowPart>(part, context, i, stop));
                (void)pool().submit(lent.back());
            }
        } catch (const std::bad_alloc&) {
            // The parts not lent are read here.
        }
        std::exception_ptr failed;
        const auto here = [&](std::size_t i) {
            try {
                part(context, i);
            } catch (...) {
                failed = std::current_exception();
            }
        };
        here(0);
        for (std::size_t i = 1; i < parts; ++i) {
            if (i - 1 >= lent.size()) {
                if (!failed) here(i);
                continue;
            }
            RowPart& job = *lent[i - 1];
            // Once a part has failed the rest are not read: one not begun is taken back.
            if (failed) {
                (void)job.withdraw();
                continue;
            }
            job.run_or_wait();
            if (job.error()) failed = job.error();
        }
        if (failed) std::rethrow_exception(failed);
    }
};

}  // namespace

decode::RowHelpers& decode_pool_helpers() noexcept {
    static PoolRowHelpers helpers;
    return helpers;
}

decode::ChunkView& thread_chunk_scratch() {
    thread_local decode::ChunkView scratch;
    return scratch;
}

// On up to three CPUs, one thread per CPU the library sizes its threads by: the event
// loop that receives the chunks waits on the network far more than it runs, and the CPU
// left to it mostly idled while the pull waited on the decode. From four on, one fewer,
// and at most four: there a pull is about as fast as the server sends, and one more
// thread gained little and cost its chunk buffer (about 4 MiB at the pull's peak).
// Under an address-space cap, where each thread costs the cap an allocator arena, one
// fewer as well.
std::size_t decode_pool_size(std::size_t cpus, bool address_space_capped) noexcept {
    const std::size_t fewer = (address_space_capped || cpus > 3) && cpus > 1 ? cpus - 1 : cpus;
    return std::clamp<std::size_t>(fewer, 1, 4);
}

std::size_t decode_pool_workers() noexcept { return pool().workers(); }

void start_decode_pool() { (void)pool(); }

bool submit_to_decode_pool(std::shared_ptr<PooledJob> job) { return pool().submit(std::move(job)); }

}  // namespace corvexa::orva::stream
