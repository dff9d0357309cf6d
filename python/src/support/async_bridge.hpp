#pragma once
// The asyncio road: one core request becomes an awaitable of the caller's event loop.
//
// `future_into_py` is the hand-off to asyncio. On the caller's thread (interpreter lock
// held) it finds the running loop, creates the asyncio future and starts the task on the
// process-wide runtime at once. The outcome is set on the loop's own thread through
// `call_soon_threadsafe`; a loop that has closed meanwhile is tolerated (the outcome is
// dropped). Cancelling the asyncio future aborts the task, which drops what it owns at
// its next suspension: a core request in flight is abandoned and its permit released. A
// pull given the future's stop (future_into_py) drops the chunks it decodes at once.
//
// `resolve_then_convert` is the generic request: the core request runs on the runtime's
// worker threads without the interpreter lock; its value (or its error) is then converted
// into a Python object (or exception) on a blocking-pool thread that takes the lock for
// the conversion alone. Runtime workers never wait for the interpreter lock.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/runtime.hpp"
#include "corvexa/util/task.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"
#include "support/visibility.hpp"

namespace corvexa::python::async_runtime {

// The event loop running in the calling thread (asyncio.get_running_loop()); without one
// it raises asyncio's own RuntimeError. Needs the lock.
nanobind::object running_loop();

// Whether the event loop has closed; a loop that cannot say counts as open. Needs the lock.
bool loop_closed(const PyRef& loop) noexcept;

// What one awaitable call ends with: a new Python object, or the exception to set.
struct PyOutcome {
    PyRef value;
    std::optional<PyErr> error;

    static PyOutcome ok(PyRef v) { return PyOutcome{std::move(v), std::nullopt}; }
    static PyOutcome fail(PyErr e) { return PyOutcome{PyRef(), std::move(e)}; }
};

// The work behind one awaitable; created lazily (nothing runs before the runtime polls it).
using BridgeTask = util::Task<PyOutcome>;

// Why a blocking-pool task has no result: it threw (the payload's text when it is a
// string), or it never ran to its end (the runtime's description, "task N was cancelled").
struct JoinFailure {
    bool panicked = false;
    std::optional<std::string> payload_text;
    std::string description;
    // The wait itself was cancelled (the job still runs to its end), rather than the job.
    bool wait_cancelled = false;

    static JoinFailure from_exception(std::exception_ptr e);
    static JoinFailure cancelled(bool wait_cancelled = false);
};

// A RuntimeError "{panic_context}: {text}" for a task that threw (the context again when
// its payload is not a text), or "{join_context}: task N was cancelled". Lazily built:
// needs neither the runtime nor the interpreter lock.
PyErr blocking_task_join_error(JoinFailure failure, const char* panic_context, const char* join_context);

// The exception a streaming handler parked for its `stream_async` call. The lock is held
// only to test, fill or empty the slot. Once its one reader has taken the content, or
// the call was dropped unread, the slot is closed: nothing stored later could ever be
// reported, so a store hands the exception back to its caller instead.
struct HandlerErrorSlot {
    util::Mutex mutex;
    std::optional<PyErr> error;
    bool closed = false;

    // Stores `e` only when empty and open; true when stored.
    bool park_if_empty(PyErr e);
    // Replaces the content (an exception the handler raised itself); `e` comes back when
    // the slot is closed.
    [[nodiscard]] std::optional<PyErr> replace(PyErr e);
    // Whether an exception is parked.
    bool holds();
    // Empties and closes the slot: the reader's take.
    std::optional<PyErr> take();
    // Closes the slot without reading it; what it held was never reported.
    std::optional<PyErr> close();
};

// Parks a RuntimeError for a handler task that failed to join: the panic's text (or
// "stream handler panicked"), or "stream handler task did not complete: " and the
// runtime's description. Only into an empty slot.
void capture_join_error(HandlerErrorSlot& slot, JoinFailure failure);

// The Python exception of a caught `nanobind::python_error`, as an outcome error (the
// instance itself is kept). Needs the interpreter lock.
PyErr pyerr_from_python_error(nanobind::python_error& e);
// The same for the binding layer's C++-side exceptions (value_error, type_error, ...).
PyErr pyerr_from_builtin(const nanobind::builtin_exception& e);

namespace detail {

// What a conversion on the blocking pool that found no memory says it could not allocate.
inline constexpr const char* kResultOutOfMemory = "could not allocate memory for the result in Python";
// The Python exception a conversion raised, as pyerr_from_python_error gives it, save the
// interpreter's own MemoryError, which carries no text: that one says kResultOutOfMemory.
PyErr conversion_error(nanobind::python_error& e);

// Runs `fn` (returning PyOutcome, may throw nanobind::python_error) on a blocking-pool
// thread under the interpreter lock; a thrown Python error becomes the outcome's error.
// A job that throws anything else, or never runs, gives blocking_task_join_error with
// the two contexts. When the interpreter is finalising the outcome is empty (nobody is
// left to receive it).
// Runs `fn` on the blocking pool and waits for it without holding a worker: its value,
// or why there is none.
template <class F>
asio::awaitable<std::expected<util::detail::blocking_value_t<F>, JoinFailure>> join_blocking(F fn) {
    using R = util::detail::blocking_value_t<F>;
    std::shared_ptr<util::Runtime> rt = registered_async_runtime();
    auto job = rt->spawn_blocking(std::move(fn));
    std::exception_ptr thrown;
    Result<R> joined = fail(Error::config_internal("blocking job not joined"));
    try {
        joined = co_await std::move(job);
    } catch (...) {
        rethrow_if_forced_unwind();
        thrown = std::current_exception();
    }
    if (thrown) co_return std::unexpected(JoinFailure::from_exception(thrown));
    if (!joined) co_return std::unexpected(JoinFailure::cancelled(util::is_cancelled(joined.error())));
    if constexpr (std::is_void_v<R>) co_return std::expected<void, JoinFailure>{};
    else co_return std::move(*joined);
}

template <class F>
BridgeTask on_blocking_pool(F fn, const char* panic_context, const char* join_context) {
    auto joining = join_blocking([fn = std::move(fn)]() mutable -> PyOutcome {
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (!entry) return PyOutcome{};
        try {
            return fn();
        } catch (nanobind::python_error& e) {
            return PyOutcome::fail(conversion_error(e));
        } catch (const nanobind::builtin_exception& e) {
            return PyOutcome::fail(pyerr_from_builtin(e));
        } catch (const std::bad_alloc&) {
            return PyOutcome::fail(PyErr(PyExc_MemoryError, kResultOutOfMemory));
        }
    });
    std::expected<PyOutcome, JoinFailure> joined = co_await std::move(joining);
    if (!joined) co_return PyOutcome::fail(blocking_task_join_error(std::move(joined.error()), panic_context, join_context));
    co_return std::move(*joined);
}

}  // namespace detail

// The Python exception for a core error, mapped on a blocking-pool thread.
BridgeTask convert_error_on_blocking_pool(Error error);

// The awaitable of one request. `make()` is called on the runtime at the first poll and
// returns the core request (a util::Task<T>); `convert(T&&)` returns a nanobind::object
// (or throws nanobind::python_error) and runs on a blocking-pool thread with the lock
// held. The request, and everything `make` captured, is released before the conversion.
template <class Make, class Convert>
BridgeTask resolve_then_convert(Make make, Convert convert) {
    using Request = std::invoke_result_t<Make&>;
    using T = typename Request::value_type::value_type;
    std::optional<Result<T>> resolved;
    {
        Make owned = std::move(make);
        Request request = owned();
        Result<T> r = co_await std::move(request);
        resolved.emplace(std::move(r));
    }
    if (!*resolved) {
        auto converting = convert_error_on_blocking_pool(std::move(resolved->error()));
        co_return co_await std::move(converting);
    }
    auto value = std::make_shared<T>(std::move(**resolved));
    resolved.reset();
    auto converting = detail::on_blocking_pool(
        [value, convert = std::move(convert)]() mutable -> PyOutcome {
            nanobind::object out = convert(std::move(*value));
            return PyOutcome::ok(PyRef(out));
        },
        "convert closure panicked", "convert task join failed");
    co_return co_await std::move(converting);
}

// Wraps `task` as an awaitable bound to the event loop running in the calling thread and
// starts it now. Called with the interpreter lock held; without a running loop it raises
// asyncio's own RuntimeError and the task is dropped unstarted. Cancelling the awaitable
// requests `stop` (the request's RequestContext::stop, when it has one) before the task
// is aborted. Then, under the lock, `defers_cancel(future)`, when given, says whether a
// call of the task's work is running (a stream_async handler): the future is then
// cancelled only once that call has returned, by its `_corvexa_cancelled()`.
CORVEXA_PY_VISIBLE nanobind::object future_into_py(BridgeTask task,
                                                   std::stop_source stop = std::stop_source(std::nostopstate),
                                                   std::function<bool(nanobind::handle)> defers_cancel = {});

// The same, for a task that cleans up after itself when stopped (files it removes): the
// future's cancel() aborts the task, and the awaiter sees the cancellation only once the
// task has ended. Nothing is handed over in between.
CORVEXA_PY_VISIBLE nanobind::object future_into_py_settling(BridgeTask task);

// Makes the loop-side half of the hand-off; called once at import, before any awaitable.
// Nothing of asyncio is imported before the first awaitable.
void install_async_bridge();

}  // namespace corvexa::python::async_runtime
