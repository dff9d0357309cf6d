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
#include <optional>
#include <stop_token>
#include <utility>

#include "support/async_bridge.hpp"
#include "historical/chunk_handler.hpp"
#include "corvexa/orva/client/streamed.hpp"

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

// Whether a chunk's handler may still be entered: not once the awaiting caller may have
// seen the stop. A cancelled awaitable requests `stop` in its cancel(), under the
// interpreter lock, before anyone can see the cancellation; the stream's end (its
// deadline, a failure) closes the gate before its outcome reaches the awaitable. A
// handler call already begun runs to its end.
class HandlerGate {
public:
    explicit HandlerGate(std::stop_token stop) noexcept : stop_(std::move(stop)) {}
    void close() noexcept { closed_.store(true); }
    // Read under the interpreter lock, just before the call.
    bool open() const noexcept { return !closed_.load() && !stop_.stop_requested(); }

private:
    std::stop_token stop_;
    std::atomic<bool> closed_{false};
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
// stream stops. Once the gate has closed the chunk is dropped uncalled.
template <class T>
void run_handler_task(const PyRef& handler, const PyRef& loop, HandlerErrorSlot& slot, const HandlerGate& gate,
                      StreamRowReuse<T>& reuse, Ticks<T>&& chunk) {
    std::optional<PythonEntry> entry = PythonEntry::enter();
    if (!entry) {
        (void)slot.park_if_empty(PyErr(PyExc_RuntimeError, "the interpreter is shutting down"));
        return;
    }
    if (!gate.open()) return;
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

// The outcome step, under the interpreter lock: the parked exception (the stream's own
// error is then dropped), else the stream's error mapped, else None.
PyOutcome stream_outcome(HandlerErrorSlot& slot, VoidResult ended);

// The body of one `stream_async` awaitable on the event loop `loop`. `make(deliver)` is
// called at the first poll and returns the core stream (a util::Task<void>) that hands
// each chunk to `deliver`; the stream applies the call's date checks and deadline itself.
// Everything `make` captured, the handler and the loop are released before the outcome
// step runs. `stop` is the awaitable's (future_into_py's), requested when it is cancelled.
template <class T, class Make>
BridgeTask stream_then_convert(PyRef handler, PyRef loop, std::stop_token stop, Make make) {
    auto slot = std::make_shared<HandlerErrorSlot>();
    auto gate = std::make_shared<HandlerGate>(std::move(stop));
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
        gate->close();
        ended.emplace(std::move(r));
    }
    auto converting = detail::on_blocking_pool(
        [slot, reuse = std::move(reuse), ended = std::move(*ended)]() mutable -> PyOutcome {
            reuse->release();
            return stream_outcome(*slot, std::move(ended));
        },
        "convert closure panicked", "convert task join failed");
    co_return co_await std::move(converting);
}

}  // namespace corvexa::python::async_runtime
