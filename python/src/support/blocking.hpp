#pragma once
// The one way a synchronous Python method waits for network work: the request runs as a
// task on the process-wide runtime while the calling thread, without the interpreter
// lock, waits for it in 20 ms slices. Each slice ends with a signal check under the lock;
// an exception raised by a signal handler (Ctrl-C's KeyboardInterrupt) stops the request
// (its stop token, then the abort of its task), waits a bounded time for it to unwind,
// and becomes the call's exception.
#include <nanobind/nanobind.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/stoppable_job.hpp"
#include "corvexa/util/task.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"

namespace corvexa::python {

// The refusal of a synchronous call made inside a per-chunk delivery handler.
inline constexpr const char* kDeliveryHandlerRefusal =
    "a synchronous market-data call was made from inside a Python streaming delivery handler, which would "
    "deadlock; issue the request from a background thread instead (a second client on the delivery thread is "
    "rejected the same way)";

// How many Python per-chunk delivery handlers the calling thread is inside.
int delivery_handler_depth() noexcept;

// Marks the calling thread as inside a per-chunk delivery handler for its lifetime.
class DeliveryHandlerCall {
public:
    DeliveryHandlerCall() noexcept;
    ~DeliveryHandlerCall();
    DeliveryHandlerCall(const DeliveryHandlerCall&) = delete;
    DeliveryHandlerCall& operator=(const DeliveryHandlerCall&) = delete;
};

// Raises VelquorError with the refusal when the calling thread is inside a delivery
// handler; needs the interpreter lock.
void refuse_inside_delivery_handler();

namespace detail {

// Where the waiting thread sleeps: woken when the request's task has ended (its coroutine
// frame is gone, whether it returned, was cancelled or unwound) or when the task hands it
// a job.
class WaitPoint {
public:
    void mark_ended() noexcept;
    // From any thread; the job runs on the waiting thread, without the interpreter lock,
    // and must not throw.
    void post(std::function<void()> job);

    enum class Wake { Ended, Job, Deadline };
    // Sleeps until the end, a job (moved into `job`) or `deadline`; the end wins.
    Wake wait_until(std::chrono::steady_clock::time_point deadline, std::function<void()>& job);
    // Waits up to `d` for the end alone; true once the task has ended.
    bool wait_ended(std::chrono::milliseconds d);

private:
    util::Mutex mutex_;
    util::CondVar cv_;
    bool ended_ = false;
    std::deque<std::function<void()>> jobs_;
};

// Owned by the task's coroutine frame as a parameter, so it marks the end even when the
// frame is destroyed before its body ever ran.
class EndMarker {
public:
    explicit EndMarker(std::shared_ptr<WaitPoint> point) noexcept : point_(std::move(point)) {}
    EndMarker(EndMarker&& o) noexcept = default;
    EndMarker& operator=(EndMarker&&) = delete;
    ~EndMarker() {
        if (point_) point_->mark_ended();
    }

private:
    std::shared_ptr<WaitPoint> point_;
};

// The exception a signal handler raised, fetched during a slice; touched only with the
// interpreter lock held.
struct RaisedException {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    // Makes it the pending Python error again and throws it.
    [[noreturn]] void raise() &&;
};

// The wait in 20 ms slices, running posted jobs as they come. Called without the
// interpreter lock. Returns nothing once the task has ended; else the exception a signal
// handler raised (the task is left running).
std::optional<RaisedException> wait_checking_signals(WaitPoint& point);

// After an interrupt: how long the cancelled task may take to unwind before the call
// raises anyway.
inline constexpr std::chrono::milliseconds kUnwindBound{5000};

template <class T>
util::Task<void> run_into(util::Task<T> request, std::shared_ptr<std::optional<Result<T>>> out, EndMarker) {
    Result<T> r = co_await std::move(request);
    out->emplace(std::move(r));
    co_return Result<void>{};
}

[[noreturn]] void raise_missing_result();

}  // namespace detail

// The thread waiting in the bridge, as its request sees it: a request that must run code
// on that thread (a per-chunk Python handler) hands it over here.
class CallerThread {
public:
    CallerThread(std::shared_ptr<detail::WaitPoint> point, std::stop_token stop) noexcept
        : point_(std::move(point)), stop_(std::move(stop)) {}
    // Runs `job` on the waiting thread between its signal checks and resumes once it has
    // run; cancelled_error() when the request is cancelled meanwhile. `job` must not throw.
    util::Task<void> run(std::function<void()> job) const;
    // Requested when the waiting thread gives up on the request (a signal handler
    // raised), just before its task is aborted: the request's RequestContext::stop.
    const std::stop_token& stop_token() const noexcept { return stop_; }

private:
    std::shared_ptr<detail::WaitPoint> point_;
    std::stop_token stop_;
};

// Runs the request that `make(CallerThread)` builds to its end and returns its value, or
// raises: the refusal inside a delivery handler (the request is dropped unstarted), the
// mapped exception of its core error, or the exception of a signal handler (the request
// is cancelled and given a bounded time to unwind first). Called with the interpreter
// lock held, and returns with it held.
template <class Make>
auto run_blocking_with_caller(Make make) {
    using Request = decltype(make(std::declval<CallerThread>()));
    using T = typename Request::value_type::value_type;
    util::make_thread_locals();
    auto point = std::make_shared<detail::WaitPoint>();
    std::stop_source stop;
    Request request = make(CallerThread(point, stop.get_token()));
    refuse_inside_delivery_handler();
    std::shared_ptr<util::Runtime> rt = runtime();
    register_async_runtime(rt);

    auto out = std::make_shared<std::optional<Result<T>>>();
    std::optional<detail::RaisedException> interrupted;
    std::optional<util::JoinError> failed;
    {
        ReleasedGil released;
        auto body = detail::run_into<T>(std::move(request), out, detail::EndMarker(point));
        util::AbortOnDrop<void> task(util::spawn(rt->executor(), std::move(body)));
        interrupted = detail::wait_checking_signals(*point);
        if (interrupted) {
            stop.request_stop();
            task.handle().abort();
            (void)point->wait_ended(detail::kUnwindBound);
        } else {
            // The task records its end just after the request's frame is gone, without a
            // suspension between; waiting for that keeps the handle's drop from handing the
            // strand an abort, which a strand busy with the end re-schedules where asio
            // cannot fail. Without a result an exception escaped the request, and the join
            // says which.
            util::JoinResult<void> joined = task.handle().wait();
            if (!*out && !joined) failed = std::move(joined.error());
        }
    }
    if (interrupted) std::move(*interrupted).raise();
    if (failed) to_py_err(util::to_error(*failed)).raise();
    if (!*out) detail::raise_missing_result();
    Result<T> r = std::move(**out);
    if (!r) to_py_err(std::move(r.error())).raise();
    if constexpr (!std::is_void_v<T>) return T(std::move(*r));
}

// The same for a request that needs nothing of the waiting thread.
template <class T>
T run_blocking(util::Task<T> request) {
    return run_blocking_with_caller([&](const CallerThread&) { return std::move(request); });
}

// Runs `fn(stop)` (CPU work that looks at its stop often, such as a large conversion) on
// a thread of its own while the calling thread waits as run_blocking waits: a signal
// handler's exception requests the stop, the thread is joined, and the exception is
// raised. Called with the interpreter lock held; `fn` runs without it and must not need
// it. Where no thread can be started, `fn` runs on the calling thread, without the lock
// and without the signal checks.
template <class F>
auto run_checking_signals(F fn) {
    using R = decltype(fn(std::declval<const util::Stop&>()));
    auto point = std::make_shared<detail::WaitPoint>();
    std::stop_source stop;
    std::optional<R> out;
    std::exception_ptr thrown;
    std::optional<detail::RaisedException> interrupted;
    {
        ReleasedGil released;
        auto body = [&] {
            try {
                out.emplace(fn(util::Stop(stop.get_token())));
            } catch (...) {
                thrown = std::current_exception();
            }
            point->mark_ended();
        };
        std::thread worker;
        try {
            worker = util::spawn_named("corvexa-convert", body);
        } catch (const std::system_error&) {
            body();
        }
        if (worker.joinable()) {
            interrupted = detail::wait_checking_signals(*point);
            if (interrupted) stop.request_stop();
            worker.join();
        }
    }
    if (interrupted) std::move(*interrupted).raise();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
}

namespace detail {

template <class T>
util::Task<T> stoppable_on_pool(std::shared_ptr<util::Runtime> rt, std::shared_ptr<util::StoppableFn<T>> job) {
    co_return co_await util::run_stoppable<T>(*rt, std::move(job));
}

}  // namespace detail

// The same for blocking work that holds a thread while it waits (a live session's
// connect and login): `fn(stop)` runs on the blocking pool, and the stop the waiting
// thread requests (a signal handler raised) reaches it as a util::Stop. `fn` and what it
// captures are dropped on the pool's thread, without the interpreter lock.
//
// A call that fails once the script's end has begun (the exit stops every session before
// it parks the interpreter's other threads) parks its thread as a daemon pull's does, so a
// start or reconnect in flight on a daemon thread raises nothing at the exit.
template <class T>
T run_blocking_stoppable(util::StoppableFn<T> fn) {
    auto job = std::make_shared<util::StoppableFn<T>>(std::move(fn));
    try {
        return run_blocking(detail::stoppable_on_pool<T>(runtime(), std::move(job)));
    } catch (const nanobind::python_error&) {
        park_if_ended_by_exit();
        throw;
    }
}

}  // namespace corvexa::python
