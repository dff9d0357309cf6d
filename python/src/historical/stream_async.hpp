#pragma once
// The awaitable of a builder's `stream_async(handler)`. The core stream runs on the
// runtime's worker threads and never takes the interpreter lock. Each decoded chunk
// becomes one task on the blocking pool that takes the lock, turns the rows into a list
// and calls the handler; the core waits for that task without holding a worker and reads
// its next chunk only afterwards, so handler calls of one call never overlap and come in
// delivery order. The call's HandlerErrorSlot carries a handler's exception to the end:
// the outcome step on the blocking pool raises it first, else the stream's mapped error,
// else the awaitable yields None.
//
// The handler thread runs no event loop: an awaitable method called there fails with
// asyncio's "no running event loop"; a handler hands such work to its loop with
// `asyncio.run_coroutine_threadsafe`.
#include <nanobind/nanobind.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "support/async_bridge.hpp"
#include "historical/chunk_handler.hpp"
#include "corvexa/orva/client/streamed.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::python::async_runtime {

// Raises TypeError for a handler result that is awaitable: it would never run, since no
// event loop awaits it. A coroutine or generator is closed first, so Python does not
// warn that it was never awaited.
void refuse_awaitable_result(nanobind::handle result);

// The handler's exception as an awaitable can carry it: asyncio refuses a StopIteration
// (set_exception raises, and the awaitable would never settle), so one becomes a
// RuntimeError caused by it, as Python does for a coroutine that lets one escape. Needs
// the interpreter lock.
PyErr awaitable_handler_error(PyErr e);

// Logs at WARN, on the binding's target, an exception that no awaitable can report any
// more (its call was cancelled, or had already settled). Needs the interpreter lock.
void log_unreported(PyErr e);
// The same from a thread without the lock: the logging runs on the blocking pool.
void log_unreported_later(PyErr e);

// Runs `work` on the blocking pool under the interpreter lock; not at all once the
// runtime or the interpreter has ended (what it would hand back goes with the process).
void on_blocking_pool_with_lock(std::move_only_function<void()> work);

// Ends a chunk future whose wait for its handler task was cancelled: the core stream
// sees a cancellation, never a handler failure.
[[noreturn]] void throw_cancelled();

// What the handler raised by the stream's end, for its outcome; logged if the body goes
// away before its outcome step.
struct ParkedError {
    explicit ParkedError(std::optional<PyErr> e) noexcept : error(std::move(e)) {}
    ParkedError(const ParkedError&) = delete;
    ParkedError& operator=(const ParkedError&) = delete;
    ~ParkedError() {
        if (error) log_unreported_later(std::move(*error));
    }
    std::optional<PyErr> error;
};

// Closes the slot when the call's body goes away, settled or dropped unread; an
// exception still parked then is logged.
class UnreadSlotGuard {
public:
    explicit UnreadSlotGuard(std::shared_ptr<HandlerErrorSlot> slot) noexcept : slot_(std::move(slot)) {}
    UnreadSlotGuard(const UnreadSlotGuard&) = delete;
    UnreadSlotGuard& operator=(const UnreadSlotGuard&) = delete;
    ~UnreadSlotGuard() {
        if (std::optional<PyErr> left = slot_->close()) log_unreported_later(std::move(*left));
    }

private:
    std::shared_ptr<HandlerErrorSlot> slot_;
};

// Whether a chunk's handler may still be entered, and the order of a handler call and the
// awaitable's end: a caller that has seen the stop never sees a handler begin after it.
// A handler call is running from begin() (under the interpreter lock, before any Python
// code of the call runs) to end_or_take(). A cancelled awaitable's cancel() requests
// `stop` and then asks defer_cancel() whether a call is running: the future is then
// cancelled only once that call has returned (its task hands the cancellation to the
// loop). The stream's end (its deadline, a failure) closes the gate, and its outcome goes
// to the awaitable only once the call running then has returned.
class HandlerGate {
public:
    explicit HandlerGate(std::stop_token stop) noexcept : stop_(std::move(stop)) {}
    HandlerGate(const HandlerGate&) = delete;
    HandlerGate& operator=(const HandlerGate&) = delete;

    // Whether a handler call is still running.
    bool close() noexcept {
        std::lock_guard lock(mutex_);
        closed_ = true;
        return calling_;
    }
    // Without the interpreter lock: returns once no handler call is running.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !calling_; });
    }
    // Whether a handler call may begin; if so it is running until end_or_take() ends it.
    bool begin() noexcept {
        std::lock_guard lock(mutex_);
        if (closed_ || stop_.stop_requested()) return false;
        calling_ = true;
        return true;
    }
    // After the call: a future whose cancellation waited for it, the call still counted as
    // running until that is handed over; else the call's end (an empty reference).
    PyRef end_or_take() noexcept {
        std::lock_guard lock(mutex_);
        if (waiting_) return std::exchange(waiting_, PyRef());
        calling_ = false;
        idle_.notify_all();
        return PyRef();
    }
    // From `future`'s cancel(), under the interpreter lock, its stop requested: whether a
    // call is running, whose end then cancels `future`.
    bool defer_cancel(nanobind::handle future) {
        std::lock_guard lock(mutex_);
        if (!calling_) return false;
        if (!waiting_) waiting_ = PyRef(future);
        return true;
    }

private:
    std::stop_token stop_;
    util::Mutex mutex_;
    util::CondVar idle_;
    bool closed_ = false;
    bool calling_ = false;
    PyRef waiting_;
};

// Under the interpreter lock: the deferred cancellation of `future` (its
// `_corvexa_cancelled`), scheduled on `loop`; a loop that has closed takes nothing.
void hand_cancellation(const PyRef& loop, const PyRef& future) noexcept;

// One handler call's span on the gate, from a begin() that let it through: its end hands
// a cancellation that waited for it to `loop`. Under the interpreter lock.
class HandlerCall {
public:
    HandlerCall(HandlerGate& gate, const PyRef& loop) noexcept : gate_(gate), loop_(loop) {}
    HandlerCall(const HandlerCall&) = delete;
    HandlerCall& operator=(const HandlerCall&) = delete;
    ~HandlerCall() {
        // A handler that the finalizing interpreter ended leaves the futures to it.
        while (PyRef future = gate_.end_or_take())
            if (!ended_by_finalizer()) hand_cancellation(loop_, future);
    }

private:
    HandlerGate& gate_;
    const PyRef& loop_;
};

// An awaitable stream's hold on its row class's reuse of freed row objects: taken by the
// first handler task, under the interpreter lock, and handed back by the outcome step;
// if the stream goes without one (its awaitable dropped while a handler task was still
// to run), the hold is handed back on the blocking pool.
template <class T>
class StreamRowReuse {
public:
    StreamRowReuse() = default;
    StreamRowReuse(const StreamRowReuse&) = delete;
    StreamRowReuse& operator=(const StreamRowReuse&) = delete;
    ~StreamRowReuse() {
        if (held_) on_blocking_pool_with_lock([] { RowReuse<T>::end(); });
    }
    // Under the interpreter lock.
    void hold() noexcept {
        if (!std::exchange(held_, true)) RowReuse<T>::begin();
    }
    void release() noexcept {
        if (std::exchange(held_, false)) RowReuse<T>::end();
    }

private:
    bool held_ = false;
};

// The handler task of one chunk, on a blocking-pool thread. Once the call's event loop
// has closed nobody can await the call any more: the handler is not called again and the
// stream stops. Once the gate has closed, or the stop is requested, the chunk is dropped
// uncalled.
template <class T>
void run_handler_task(const PyRef& handler, const PyRef& loop, HandlerErrorSlot& slot, HandlerGate& gate,
                      StreamRowReuse<T>& reuse, Ticks<T>&& chunk) {
    std::optional<PythonEntry> entry = PythonEntry::enter();
    if (!entry) {
        (void)slot.park_if_empty(PyErr(PyExc_RuntimeError, "the interpreter is shutting down"));
        return;
    }
    if (!gate.begin()) return;
    HandlerCall call(gate, loop);
    if (loop_closed(loop)) {
        (void)slot.park_if_empty(PyErr(PyExc_RuntimeError, "the event loop of the stream_async call is closed"));
        return;
    }
    reuse.hold();
    std::optional<PyErr> raised =
        call_chunk_handler<T>(handler.get(), std::move(chunk), [](nanobind::handle r) { refuse_awaitable_result(r); });
    if (!raised) return;
    if (std::optional<PyErr> unreported = slot.replace(awaitable_handler_error(std::move(*raised))))
        log_unreported(std::move(*unreported));
}

// The chunk future: runs the chunk's handler task and answers Stop once an exception is
// parked. Dropped while it waits, it leaves the task running to its end.
template <class T>
asio::awaitable<orva::Flow> deliver_chunk_async(std::shared_ptr<PyRef> handler, std::shared_ptr<PyRef> loop,
                                                std::shared_ptr<HandlerErrorSlot> slot,
                                                std::shared_ptr<HandlerGate> gate,
                                                std::shared_ptr<StreamRowReuse<T>> reuse, Ticks<T> ticks) {
    auto joining = detail::join_blocking([handler, loop, slot, gate, reuse, chunk = std::move(ticks)]() mutable {
        run_handler_task<T>(*handler, *loop, *slot, *gate, *reuse, std::move(chunk));
    });
    gate.reset();
    reuse.reset();
    handler.reset();
    loop.reset();
    std::expected<void, JoinFailure> joined = co_await std::move(joining);
    if (!joined && joined.error().wait_cancelled) throw_cancelled();
    if (!joined) capture_join_error(*slot, std::move(joined.error()));
    co_return slot->holds() ? orva::Flow::Stop : orva::Flow::Continue;
}

// The outcome step, under the interpreter lock: the exception parked by the stream's end
// (the stream's own error is then dropped), else the stream's error mapped, else None.
PyOutcome stream_outcome(std::optional<PyErr> parked, VoidResult ended);

// The body of one `stream_async` awaitable on the event loop `loop`. `make(deliver)` is
// called at the first poll and returns the core stream (a util::Task<void>) that hands
// each chunk to `deliver`; the stream applies the call's date checks and deadline itself.
// Everything `make` captured, the handler and the loop are released before the outcome
// step runs, which waits for a handler call still running. `gate` watches the
// awaitable's stop (stream_future's), requested when it is cancelled.
template <class T, class Make>
BridgeTask stream_then_convert(PyRef handler, PyRef loop, std::shared_ptr<HandlerGate> gate, Make make) {
    auto slot = std::make_shared<HandlerErrorSlot>();
    auto reuse = std::make_shared<StreamRowReuse<T>>();
    UnreadSlotGuard unread(slot);
    std::optional<VoidResult> ended;
    {
        auto held = std::make_shared<PyRef>(std::move(handler));
        auto held_loop = std::make_shared<PyRef>(std::move(loop));
        Make owned = std::move(make);
        orva::AsyncStreamHandler<T> deliver = [held, held_loop, slot, gate, reuse](Ticks<T> ticks,
                                                                                  orva::RequestContext) {
            return deliver_chunk_async<T>(held, held_loop, slot, gate, reuse, std::move(ticks));
        };
        held.reset();
        held_loop.reset();
        auto request = owned(std::move(deliver));
        VoidResult r = co_await std::move(request);
        ended.emplace(std::move(r));
    }
    // What the handler raised by the stream's end is its outcome; an exception of the call
    // still running then is too late for it, and logged.
    const bool calling = gate->close();
    auto parked = std::make_shared<ParkedError>(slot->close());
    if (calling) {
        auto idle = detail::join_blocking([gate] { gate->wait_idle(); });
        (void)co_await std::move(idle);
    }
    auto converting = detail::on_blocking_pool(
        [parked, reuse = std::move(reuse), ended = std::move(*ended)]() mutable -> PyOutcome {
            reuse->release();
            return stream_outcome(std::exchange(parked->error, std::nullopt), std::move(ended));
        },
        "convert closure panicked", "convert task join failed");
    co_return co_await std::move(converting);
}

}  // namespace corvexa::python::async_runtime
