#include "blocking.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

thread_local int t_delivery_depth = 0;

constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

int delivery_handler_depth() noexcept { return t_delivery_depth; }

DeliveryHandlerCall::DeliveryHandlerCall() noexcept { ++t_delivery_depth; }
DeliveryHandlerCall::~DeliveryHandlerCall() { --t_delivery_depth; }

void refuse_inside_delivery_handler() {
    if (t_delivery_depth != 0)
        PyErr(exception_class(ExcClass::VelquorError).ptr(), kDeliveryHandlerRefusal).raise();
}

namespace detail {

void TaskEnd::mark() noexcept {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

bool TaskEnd::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return ended_; });
}

void RaisedException::raise() && {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
    throw nb::python_error();
}

std::optional<RaisedException> wait_checking_signals(TaskEnd& end) {
    for (;;) {
        if (end.wait_for(kSlice)) return std::nullopt;
        // A thread that can no longer enter Python (shutdown has begun) just keeps waiting.
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (!entry) continue;
        if (PyErr_CheckSignals() == 0) continue;
        RaisedException e;
        PyErr_Fetch(&e.type, &e.value, &e.traceback);
        return e;
    }
}

void raise_missing_result() {
    PyErr_SetString(PyExc_RuntimeError, "the request ended without a result");
    throw nb::python_error();
}

}  // namespace detail

}  // namespace corvexa::python
