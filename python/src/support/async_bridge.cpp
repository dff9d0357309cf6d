#include "support/async_bridge.hpp"

#include <nanobind/stl/string.h>

#include <asio/error.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "corvexa/util/cancelled.hpp"

namespace nb = nanobind;

namespace corvexa::python::async_runtime {

namespace {

// The loop-side half of the hand-off: `(future, value, exception) -> None`, run by the
// loop through call_soon_threadsafe. A future already done (cancelled) drops the outcome.
// Made once at import and kept for the life of the process.
PyObject* g_set_outcome = nullptr;

// The future of future_into_py_settling. Its cancel() only asks the task to stop and
// returns True, as a Task's does; the future is cancelled when the task has ended and
// settles it, so the awaiter resumes after the task's own clean-up.
constexpr const char* kSettlingFutureSource = R"(
import asyncio

class SettlingFuture(asyncio.Future):
    _corvexa_stop = None
    _corvexa_cancel = None

    def cancel(self, msg=None):
        if self.done():
            return False
        if self._corvexa_cancel is None:
            self._corvexa_cancel = (msg,)
            if self._corvexa_stop is not None:
                self._corvexa_stop()
        return True

    def _corvexa_settle(self, value, exception, has_outcome):
        if self.done():
            return
        if self._corvexa_cancel is not None or not has_outcome:
            super().cancel(*(self._corvexa_cancel or ()))
        elif exception is not None:
            self.set_exception(exception)
        else:
            self.set_result(value)

class StoppingFuture(asyncio.Future):
    _corvexa_stop = None
    _corvexa_cancel = None

    def cancel(self, msg=None):
        if self.done():
            return False
        # The stop before the cancellation can be seen: an awaiter of a future already
        # done sees it at once, before any done-callback has run. A call of the work that
        # is running then (a stream_async handler) is waited for: its end cancels.
        if self._corvexa_stop is not None and self._corvexa_stop(self):
            if self._corvexa_cancel is None:
                self._corvexa_cancel = (msg,)
            return True
        return super().cancel(msg)

    def _corvexa_cancelled(self):
        if not self.done():
            super().cancel(*(self._corvexa_cancel or ()))
)";

// The SettlingFuture and StoppingFuture classes, made at the first awaitable: their base
// class is asyncio's, and importing asyncio costs an interpreter about 50 ms, which a
// script that never awaits should not pay at `import corvexa`. By then the running loop
// has imported it.
PyObject* g_settling_future = nullptr;
PyObject* g_stopping_future = nullptr;

void make_future_classes() {
    if (g_settling_future != nullptr) return;
    nb::dict scope;
    scope["__name__"] = "corvexa";
    nb::module_::import_("builtins").attr("exec")(nb::str(kSettlingFutureSource), scope);
    g_settling_future = nb::object(scope["SettlingFuture"]).release().ptr();
    g_stopping_future = nb::object(scope["StoppingFuture"]).release().ptr();
}

nb::handle settling_future_class() {
    make_future_classes();
    return g_settling_future;
}

// The future of future_into_py: its cancel() requests the call's stop before it cancels,
// so no work of the call (a stream_async handler) begins once the cancellation is seen.
nb::handle stopping_future_class() {
    make_future_classes();
    return g_stopping_future;
}

std::atomic<std::uint64_t> g_next_task_id{1};

}  // namespace

nb::object running_loop() { return nb::module_::import_("asyncio").attr("get_running_loop")(); }

bool loop_closed(const PyRef& loop) noexcept {
    PyObject* closed = PyObject_CallMethod(loop.get().ptr(), "is_closed", nullptr);
    if (!closed) {
        PyErr_Clear();
        return false;
    }
    const int yes = PyObject_IsTrue(closed);
    Py_DECREF(closed);
    if (yes < 0) PyErr_Clear();
    return yes == 1;
}

namespace {

// What an awaitable fails with when its outcome could not be handed to its event loop
// for want of memory: the outcome itself is dropped so that the failure can be.
constexpr const char* kHandOffOutOfMemory = "could not allocate memory to hand the result to its event loop";

// How a hand-off that failed is tried again: every kHandOffRetry, for at most
// kHandOffAttempts tries, the first kHandOffSameOutcome of them with the outcome itself
// (room another thread frees meanwhile lets it through), then, when it is a value, with
// the MemoryError in its place; an error or an empty outcome is small, and stays.
constexpr auto kHandOffRetry = std::chrono::milliseconds(10);
constexpr int kHandOffAttempts = 200;
constexpr int kHandOffSameOutcome = 3;

enum class HandOff { done, dropped, failed };

// Under the interpreter lock: hands `value` or `exception` to the loop's thread. A
// cancelled future and a closed loop take nothing: nobody awaits the outcome any more.
// Throws nanobind::python_error when the loop refuses it.
HandOff hand_off(PyRef& loop, PyRef& future, nb::handle value, nb::handle exception, bool has_outcome,
                 bool settling) {
    if (nb::cast<bool>(future.get().attr("cancelled")()) || loop_closed(loop)) return HandOff::dropped;
    if (settling)
        loop.get().attr("call_soon_threadsafe")(future.get().attr("_corvexa_settle"), value, exception, has_outcome);
    else
        loop.get().attr("call_soon_threadsafe")(nb::handle(g_set_outcome), future.get(), value, exception);
    return HandOff::done;
}

// One try at handing the outcome over. A failure that is not for want of memory becomes
// the outcome, so that the awaitable fails with it rather than never settling; a loop
// that closed meanwhile refuses the hand-off, and the outcome is dropped.
HandOff try_hand_off(PyRef& loop, PyRef& future, PyOutcome& outcome, bool settling) {
    try {
        nb::object exception = nb::none();
        nb::object value = nb::none();
        const bool has_outcome = outcome.error || outcome.value;
        if (outcome.error) {
            // The instance is kept in the outcome, for a try again to hand over the same one.
            PyObject* type = outcome.error->type();
            std::string message = outcome.error->message();
            exception = std::move(*outcome.error).instance();
            outcome.error.emplace(type, std::move(message), PyRef(exception));
        } else if (outcome.value) {
            value = nb::borrow(outcome.value.get());
        }
        return hand_off(loop, future, value, exception, has_outcome, settling);
    } catch (nb::python_error& e) {
        if (loop_closed(loop)) return HandOff::dropped;
        if (!e.matches(PyExc_MemoryError)) outcome = PyOutcome::fail(pyerr_from_python_error(e));
    } catch (...) {
        rethrow_if_forced_unwind();
    }
    return HandOff::failed;
}

// On a blocking-pool thread: hands the outcome to the loop's thread, then releases the
// references under the lock. A settling future takes every end of its task, an empty
// outcome (the task was cancelled) included. Handing it over allocates on the loop's
// side, and a process out of memory can refuse that: the hand-off is tried again, with
// the lock let go between tries, and then with a value dropped and a MemoryError in its
// place, which frees the memory most likely to be missing, so that the awaitable settles
// once there is room for the hand-off. Tries that all fail (a process left no room at all)
// print the MemoryError; an interpreter that begins to shut down meanwhile ends them.
void deliver(PyRef& loop, PyRef& future, PyOutcome& outcome, bool settling) {
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kHandOffRetry);
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (!entry) return;
        if (attempt == kHandOffSameOutcome && outcome.value)
            outcome = PyOutcome::fail(PyErr(PyExc_MemoryError, kHandOffOutOfMemory));
        const bool failed = try_hand_off(loop, future, outcome, settling) == HandOff::failed;
        if (failed && attempt + 1 < kHandOffAttempts) continue;
        if (failed) {
            PyErr_SetString(PyExc_MemoryError, kHandOffOutOfMemory);
            PyErr_WriteUnraisable(nullptr);
        }
        outcome = PyOutcome{};
        future.reset();
        loop.reset();
        return;
    }
}

// A C++ exception that escaped the bridge: the awaitable fails with it rather than never
// settling, with MemoryError for an allocation refused. A cancellation that unwound the bridge is no failure.
std::optional<PyOutcome> escaped_outcome(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::bad_alloc&) {
        return PyOutcome::fail(to_py_err(util::to_error(util::JoinError::from_exception(std::current_exception()))));
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return std::nullopt;
        return PyOutcome::fail(PyErr(PyExc_RuntimeError, std::string("asyncio bridge task panicked: ") + e.what()));
    } catch (const std::exception& e) {
        return PyOutcome::fail(PyErr(PyExc_RuntimeError, std::string("asyncio bridge task panicked: ") + e.what()));
    } catch (...) {
        rethrow_if_forced_unwind();
    }
    return PyOutcome::fail(PyErr(PyExc_RuntimeError, "asyncio bridge task panicked"));
}

// The task behind one awaitable: the bridge, then the hand-off of its outcome. An aborted
// task ends at the bridge's suspension point and hands over nothing, except to a settling
// future, which learns that way that the task is over.
util::Task<void> drive(BridgeTask task, PyRef loop, PyRef future, bool settling) {
    std::optional<PyOutcome> outcome;
    std::exception_ptr thrown;
    try {
        Result<PyOutcome> r = co_await std::move(task);
        if (!r && util::is_cancelled(r.error())) co_return Result<void>{};
        outcome.emplace(r ? std::move(*r)
                          : PyOutcome::fail(PyErr(PyExc_RuntimeError,
                                                  "asyncio bridge task failed: " + r.error().display())));
    } catch (...) {
        rethrow_if_forced_unwind();
        thrown = std::current_exception();
    }
    if (thrown) outcome = escaped_outcome(std::move(thrown));
    if (!outcome && !settling) co_return Result<void>{};
    std::shared_ptr<util::Runtime> rt = registered_async_runtime();
    auto job = [loop = std::move(loop), future = std::move(future), outcome = std::move(outcome).value_or(PyOutcome{}),
                settling]() mutable { deliver(loop, future, outcome, settling); };
    (void)rt->blocking_pool().submit(std::move(job));
    co_return Result<void>{};
}

}  // namespace

JoinFailure JoinFailure::from_exception(std::exception_ptr e) {
    JoinFailure f;
    f.panicked = true;
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        f.payload_text = ex.what();
    } catch (const char* text) {
        f.payload_text = text;
    } catch (const std::string& text) {
        f.payload_text = text;
    } catch (...) {
        rethrow_if_forced_unwind();
    }
    return f;
}

JoinFailure JoinFailure::cancelled(bool wait_cancelled) {
    JoinFailure f;
    f.wait_cancelled = wait_cancelled;
    f.description = "task " + std::to_string(g_next_task_id.fetch_add(1)) + " was cancelled";
    return f;
}

PyErr blocking_task_join_error(JoinFailure failure, const char* panic_context, const char* join_context) {
    std::string text;
    if (failure.panicked) {
        text.append(panic_context).append(": ").append(failure.payload_text ? *failure.payload_text
                                                                            : std::string(panic_context));
    } else {
        text.append(join_context).append(": ").append(failure.description);
    }
    return PyErr(PyExc_RuntimeError, std::move(text));
}

bool HandlerErrorSlot::park_if_empty(PyErr e) {
    std::lock_guard lock(mutex);
    if (error || closed) return false;
    error.emplace(std::move(e));
    return true;
}

std::optional<PyErr> HandlerErrorSlot::replace(PyErr e) {
    std::optional<PyErr> old;
    {
        std::lock_guard lock(mutex);
        if (closed) return e;
        old = std::move(error);
        error.emplace(std::move(e));
    }
    return std::nullopt;
}

bool HandlerErrorSlot::holds() {
    std::lock_guard lock(mutex);
    return error.has_value();
}

std::optional<PyErr> HandlerErrorSlot::take() { return close(); }

std::optional<PyErr> HandlerErrorSlot::close() {
    std::lock_guard lock(mutex);
    closed = true;
    std::optional<PyErr> out = std::move(error);
    error.reset();
    return out;
}

void capture_join_error(HandlerErrorSlot& slot, JoinFailure failure) {
    std::string text;
    if (failure.panicked) text = failure.payload_text ? *failure.payload_text : std::string("stream handler panicked");
    else text = "stream handler task did not complete: " + failure.description;
    (void)slot.park_if_empty(PyErr(PyExc_RuntimeError, std::move(text)));
}

PyErr pyerr_from_python_error(nb::python_error& e) {
    nb::handle value = e.value();
    std::string message;
    try {
        message = nb::cast<std::string>(nb::str(value));
    } catch (nb::python_error&) {
    } catch (const std::exception&) {
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    return PyErr(type, std::move(message), PyRef(value));
}

namespace detail {

PyErr conversion_error(nb::python_error& e) {
    PyErr err = pyerr_from_python_error(e);
    if (err.type() == PyExc_MemoryError && err.message().empty()) return PyErr(PyExc_MemoryError, kResultOutOfMemory);
    return err;
}

}  // namespace detail

PyErr pyerr_from_builtin(const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        default: break;
    }
    return PyErr(type, e.what());
}

BridgeTask convert_error_on_blocking_pool(Error error) {
    auto owned = std::make_shared<Error>(std::move(error));
    auto converting = detail::on_blocking_pool(
        [owned]() -> PyOutcome { return PyOutcome::fail(to_py_err(std::move(*owned))); },
        "error conversion task panicked", "error conversion task join failed");
    co_return co_await std::move(converting);
}

namespace {

std::shared_ptr<util::Runtime> bridge_runtime() {
    std::shared_ptr<util::Runtime> rt = registered_async_runtime();
    if (!rt) {
        rt = runtime();
        register_async_runtime(rt);
        rt = registered_async_runtime();
    }
    return rt;
}

}  // namespace

nb::object future_into_py(BridgeTask task, std::stop_source stop, std::function<bool(nb::handle)> defers_cancel) {
    nb::object loop = running_loop();
    nb::object future = stopping_future_class()(nb::arg("loop") = loop);
    std::shared_ptr<util::Runtime> rt = bridge_runtime();
    auto body = drive(std::move(task), PyRef(loop), PyRef(future), false);
    auto handle = std::make_shared<util::JoinHandle<void>>(util::spawn(rt->executor(), std::move(body)));
    auto source = std::make_shared<std::stop_source>(std::move(stop));
    // Whether the cancellation waits: the task is aborted at once all the same. The task is
    // held weakly (the done-callback holds it until the future is done): its frame holds
    // the future.
    std::weak_ptr<util::JoinHandle<void>> task_of_stop = handle;
    if (source->stop_possible())
        future.attr("_corvexa_stop") = nb::cpp_function([source, task_of_stop, defers = std::move(defers_cancel)](
                                                            nb::handle cancelled) {
            source->request_stop();
            if (!defers || !defers(cancelled)) return false;
            if (std::shared_ptr<util::JoinHandle<void>> running = task_of_stop.lock()) running->abort();
            return true;
        });
    nb::object on_done = nb::cpp_function([handle, source](nb::handle done) {
        if (!nb::cast<bool>(done.attr("cancelled")())) return;
        source->request_stop();
        handle->abort();
    });
    future.attr("add_done_callback")(on_done);
    return future;
}

nb::object future_into_py_settling(BridgeTask task) {
    nb::object loop = running_loop();
    nb::object future = settling_future_class()(nb::arg("loop") = loop);
    std::shared_ptr<util::Runtime> rt = bridge_runtime();
    auto body = drive(std::move(task), PyRef(loop), PyRef(future), true);
    auto handle = std::make_shared<util::JoinHandle<void>>(util::spawn(rt->executor(), std::move(body)));
    // Holds the task, not the future: no reference cycle through the future's own dict.
    future.attr("_corvexa_stop") = nb::cpp_function([handle] { handle->abort(); });
    return future;
}

void install_async_bridge() {
    if (g_set_outcome) return;
    nb::object setter = nb::cpp_function([](nb::handle future, nb::handle value, nb::handle exception) {
        if (nb::cast<bool>(future.attr("done")())) return;
        // A cancel() that waited for a handler call: the call's end may not have cancelled.
        if (!future.attr("_corvexa_cancel").is_none()) {
            future.attr("_corvexa_cancelled")();
            return;
        }
        if (exception.is_none()) future.attr("set_result")(value);
        else future.attr("set_exception")(exception);
    }, nb::arg("future"), nb::arg("value").none(), nb::arg("exception").none());
    g_set_outcome = setter.release().ptr();
}

}  // namespace corvexa::python::async_runtime
