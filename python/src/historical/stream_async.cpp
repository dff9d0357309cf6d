#include "historical/stream_async.hpp"
#include "support/py_api.hpp"

#include <asio/error.hpp>

#include <string>
#include <system_error>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/sync_point.hpp"

namespace nb = nanobind;

namespace corvexa::python::async_runtime {

namespace {

constexpr std::string_view kLogTarget = "corvexa::python";

}  // namespace

void refuse_awaitable_result(nb::handle result) {
    if (!is_awaitable(result)) return;
    if (is_coroutine_or_generator(result)) {
        PyObject* closed = PyObject_CallMethod(result.ptr(), "close", nullptr);
        if (closed) Py_DECREF(closed);
        else PyErr_Clear();
    }
    const std::string text = std::string("the stream_async handler returned an awaitable (") +
                             type_name_of(result) +
                             "), which would never run: the handler is called on a worker thread and its result is "
                             "not awaited; do the work before returning, or schedule it on the event loop with "
                             "asyncio.run_coroutine_threadsafe";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw nb::python_error();
}

PyErr awaitable_handler_error(PyErr e) {
    if (!PyErr_GivenExceptionMatches(e.type(), PyExc_StopIteration)) return e;
    const char* text = "the stream_async handler raised StopIteration";
    try {
        nb::object raised = std::move(e).instance();
        nb::object wrapped = nb::handle(PyExc_RuntimeError)(nb::str(text));
        PyException_SetCause(wrapped.ptr(), nb::object(raised).release().ptr());
        PyException_SetContext(wrapped.ptr(), raised.release().ptr());
        return PyErr(PyExc_RuntimeError, text, PyRef(wrapped));
    } catch (nb::python_error&) {
        return PyErr(PyExc_RuntimeError, text);
    }
}

void log_unreported(PyErr e) {
    std::string text = e.message();
    try {
        nb::object exc = std::move(e).instance();
        text = type_name_of(exc) + ": " + text;
    } catch (nb::python_error&) {
    }
    log::warn(kLogTarget, "stream_async handler raised after its awaitable was cancelled or had settled; the "
              "exception cannot be reported",
              {{"error", std::move(text)}});
}

void on_blocking_pool_with_lock(std::move_only_function<void()> work) {
    // A thread that the finalizer ended inside a handler comes here on its way out (its
    // job's last hold of the stream's row reuse going), while the main thread may already
    // be destroying the process's statics: a copy of the runtime's slot taken then brings
    // a runtime at its end back to life, and it is destroyed twice.
    if (ended_by_finalizer()) {
        util::sync_point("python.pool_work_dropped_at_finalize");
        return;
    }
    std::shared_ptr<util::Runtime> rt = registered_async_runtime();
    if (!rt) return;
    (void)rt->blocking_pool().submit([work = std::move(work)]() mutable {
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (entry) work();
    });
}

void log_unreported_later(PyErr e) {
    on_blocking_pool_with_lock([e = std::move(e)]() mutable { log_unreported(std::move(e)); });
}

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

void hand_cancellation(const PyRef& loop, const PyRef& future) noexcept {
    if (loop_closed(loop)) return;
    PyObject* cancelled = PyObject_GetAttrString(future.get().ptr(), "_corvexa_cancelled");
    PyObject* scheduled =
        cancelled ? PyObject_CallMethod(loop.get().ptr(), "call_soon_threadsafe", "O", cancelled) : nullptr;
    Py_XDECREF(cancelled);
    // Refused (a loop closing meanwhile, no memory): the stream's outcome, which follows,
    // cancels the future instead.
    if (scheduled) Py_DECREF(scheduled);
    else PyErr_Clear();
}

PyOutcome stream_outcome(std::optional<PyErr> parked, VoidResult ended) {
    if (parked) return PyOutcome::fail(std::move(*parked));
    if (!ended) return PyOutcome::fail(to_py_err(std::move(ended.error())));
    return PyOutcome::ok(PyRef(nb::none()));
}

}  // namespace corvexa::python::async_runtime
