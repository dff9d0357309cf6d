#pragma once
// Blocking work that a stop ends, run on the runtime's blocking pool from a coroutine: the
// job gets one util::Stop, requested when the awaiting coroutine is cancelled (an aborted
// task, a cancelled awaitable, Ctrl-C in the blocking bridge) and when the pool shuts down
// (the runtime's end). A cancelled awaiter waits until the job has really ended, so what
// the job owns (sockets, scratch files) is gone when the cancellation is seen.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include <asio/this_coro.hpp>

#include "corvexa/error.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/runtime.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::util {

template <class T>
using StoppableFn = std::function<Result<T>(const Stop&)>;

namespace detail {

// Lets a cancelled awaiter wait until the blocking job has really ended.
struct StoppableJobState {
    explicit StoppableJobState(std::stop_token pool) noexcept : pool_stop(std::move(pool)) {}

    std::stop_source stop;
    // The pool's shutdown requests `stop` too: at the runtime's end nothing resumes the
    // awaiter to cancel the job, and the process would wait for the work and then end
    // over it, its scratch files left behind.
    const std::stop_token pool_stop;
    util::Mutex mu;
    util::CondVar cv;
    bool done = false;

    void finish() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return done; });
    }
};

// Marks the job ended when the job's function object goes, run or not.
struct StoppableJobDone {
    std::shared_ptr<StoppableJobState> state;
    explicit StoppableJobDone(std::shared_ptr<StoppableJobState> s) : state(std::move(s)) {}
    StoppableJobDone(const StoppableJobDone&) = delete;
    StoppableJobDone& operator=(const StoppableJobDone&) = delete;
    ~StoppableJobDone() { state->finish(); }
};

struct RequestStop {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
};

// The blocking job. Built outside the coroutine: its captures then never live in a
// coroutine frame.
template <class T>
auto make_stoppable_job(std::shared_ptr<StoppableJobState> state, std::shared_ptr<StoppableFn<T>> fn) {
    return [signal = std::make_shared<StoppableJobDone>(state), fn = std::move(fn)]() -> Result<T> {
        StoppableJobState& s = *signal->state;
        const std::stop_callback on_pool_stop(s.pool_stop, RequestStop{&s.stop});
        auto out = (*fn)(Stop(s.stop.get_token()));
        signal->state->finish();
        return out;
    };
}

// Waits, on the blocking pool, until the job has ended. Built outside the coroutine for the
// same reason as make_stoppable_job.
inline auto make_stoppable_wait_job(std::shared_ptr<StoppableJobState> state) {
    return [state = std::move(state)] { state->wait(); };
}

}  // namespace detail

// Each job is handed to spawn_blocking in a statement of its own, and only the returned
// awaitable is awaited: g++ 12 mishandles non-trivial temporaries that live across the
// suspension of a co_await expression (a closure capturing `state` there released its
// reference twice, freeing the state while the pool thread still used it).
template <class T>
asio::awaitable<Result<T>> run_stoppable(Runtime& runtime, std::shared_ptr<StoppableFn<T>> fn) {
    auto state = std::make_shared<detail::StoppableJobState>(runtime.blocking_pool().stop_token());
    auto running = runtime.spawn_blocking(detail::make_stoppable_job<T>(state, std::move(fn)));
    auto result = co_await std::move(running);
    if (!result && is_cancelled(result.error())) {
        state->stop.request_stop();
        co_await asio::this_coro::reset_cancellation_state();
        auto waiting = runtime.spawn_blocking(detail::make_stoppable_wait_job(state));
        (void)co_await std::move(waiting);
    }
    co_return result;
}

}  // namespace corvexa::util
