#include "corvexa/util/blocking_pool.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <list>
#include <new>
#include <optional>
#include <system_error>

#include "corvexa/util/named_thread.hpp"

namespace corvexa::util {

namespace {

// The Io error of a thread the system did not start.
Error refused_thread(const std::error_code& code) {
    return Error::io(IoError{IoErrorKind::Other, code.value(), code.message()});
}

void join_all(std::list<std::thread>& threads) {
    for (auto& t : threads) t.join();
    threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

VoidResult BlockingPool::submit(std::move_only_function<void()> job) {
    std::list<std::thread> exited;
    VoidResult result;
    {
        std::unique_lock lk(mu_);
        exited = take_exited_locked();
        if (shutdown_) {
            result = fail(Error::io(IoError::other("the blocking pool is shut down")));
        } else if (!enqueue_locked(job)) {
            result = fail(Error::io(IoError::other("no memory to queue a job on the blocking pool")));
        } else if (idle_ > 0) {
            --idle_;
            ++claimed_;
            work_cv_.notify_one();
        } else if (threads_.size() < options_.max_threads) {
            const std::optional<std::error_code> refused = start_thread_locked();
            if (refused && threads_.empty()) {
                // Nobody will ever run it; hand it back to be destroyed outside the lock.
                job = std::move(queue_.back());
                queue_.pop_back();
                result = fail(refused_thread(*refused));
            }
        }
    }
    join_all(exited);
    return result;
}

VoidResult BlockingPool::start_kept() {
    std::lock_guard lk(mu_);
    while (!shutdown_ && threads_.size() < std::min(options_.kept_threads, options_.max_threads)) {
        if (const std::optional<std::error_code> refused = start_thread_locked())
            return fail(refused_thread(*refused));
    }
    return {};
}

std::optional<std::error_code> BlockingPool::start_thread_locked() {
    ThreadList::iterator it;
    try {
        it = threads_.emplace(threads_.end());
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    ThreadStarted started;
    try {
        // The new thread blocks on mu_ until this assignment is done, and opens `started`
        // before it takes the lock.
        *it = std::thread([this, it, &started] { run_worker(it, started); });
    } catch (const std::system_error& e) {
        threads_.erase(it);
        return e.code();
    } catch (const std::bad_alloc&) {
        threads_.erase(it);
        return std::make_error_code(std::errc::not_enough_memory);
    }
    started.wait();
    return std::nullopt;
}

bool BlockingPool::enqueue_locked(std::move_only_function<void()>& job) {
    try {
        queue_.push_back(std::move(job));  // a refused allocation leaves the job where it was
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void BlockingPool::run_worker(ThreadList::iterator self, ThreadStarted& started) {
    begin_library_thread(started);
    const std::string name = options_.thread_name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());

    std::unique_lock lk(mu_);
    for (;;) {
        while (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            try {
                job();
            } catch (abi::__forced_unwind&) {
                // The thread is being ended (e.g. by the interpreter's finalisation): leave
                // the books straight, then let the unwind finish the thread.
                job = nullptr;
                lk.lock();
                retire_locked(self);
                throw;
            } catch (...) {
                // Jobs report their own failures; an escaped exception must not end the thread.
            }
            job = nullptr;  // destroyed before the lock is taken again
            lk.lock();
        }
        if (shutdown_) break;
        ++idle_;
        bool retire = false;
        for (;;) {
            const auto status = work_cv_.wait_for(lk, options_.keep_alive);
            if (claimed_ > 0) {
                --claimed_;
                break;
            }
            // The kept threads wait on, however long they idle.
            if (shutdown_ || (status == std::cv_status::timeout && threads_.size() > options_.kept_threads)) {
                --idle_;
                retire = true;
                break;
            }
        }
        if (retire) break;
    }
    retire_locked(self);
}

void BlockingPool::retire_locked(ThreadList::iterator self) noexcept {
    // A thread's last step: its node changes lists, so nothing here can throw out of it.
    exited_.splice(exited_.end(), threads_, self);
    work_cv_.notify_all();  // shutdown() waits for threads_ to drain
}

bool BlockingPool::owns_current_thread() const {
    std::lock_guard lk(mu_);
    const auto me = std::this_thread::get_id();
    for (const auto& t : threads_)
        if (t.get_id() == me) return true;
    return false;
}

void BlockingPool::shutdown() { (void)shutdown_until(std::nullopt); }

bool BlockingPool::shutdown_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Outside the lock: the callbacks of the jobs watching the token run here.
    stop_.request_stop();
    std::deque<std::move_only_function<void()>> dropped;
    std::list<std::thread> exited;
    bool ended = true;
    {
        std::unique_lock lk(mu_);
        shutdown_ = true;
        dropped.swap(queue_);
        work_cv_.notify_all();
        const auto drained = [&] { return threads_.empty(); };
        if (deadline) ended = work_cv_.wait_until(lk, *deadline, drained);
        else work_cv_.wait(lk, drained);
        exited = take_exited_locked();
    }
    join_all(exited);
    return ended;
}

BlockingPool::ThreadList BlockingPool::take_exited_locked() { return std::exchange(exited_, {}); }

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lk(mu_);
    return idle_;
}

}  // namespace corvexa::util
