#include "streaming/stream_delivery.hpp"
#include "support/py_api.hpp"

#include <cxxabi.h>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "client.hpp"
#include "streaming/stream_events.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace nb = nanobind;

namespace corvexa::python {

CallbackHandle::~CallbackHandle() {
    // What the callable holds may run Python code as it goes: never under a library mutex.
    if (util::library_locks_held() > 0) util::note_lock_rule_breach();
    if (gil_held()) return;  // ref_ goes now, under the lock this thread holds
    if (auto entry = PythonEntry::enter()) ref_.reset();
}

std::shared_ptr<CallbackHandle> registered_callback(client::StreamingState& state) {
    return std::static_pointer_cast<CallbackHandle>(state.registered_callback());
}

PyObject* sole_callable(client::StreamingState* state) noexcept {
    if (state == nullptr) return nullptr;
    std::lock_guard lk(state->session_mu);
    const std::shared_ptr<void>* sole = state->sole_callback_locked();
    return sole ? static_cast<CallbackHandle*>(sole->get())->get().ptr() : nullptr;
}

void clear_sole_callable(client::StreamingState* state) noexcept {
    if (state == nullptr) return;
    std::shared_ptr<void> taken;
    {
        std::lock_guard lk(state->session_mu);
        if (std::shared_ptr<void>* sole = state->sole_callback_locked()) taken.swap(*sole);
    }
}

bool warn_drain_timed_out() {
    static const std::string message = "streaming drain timed out after " +
                                       std::to_string(client::kTeardownBound.count()) + "ms; the session's " +
                                       kDrainWaitedFor;
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) == 0;
}

void warn_if_left_detached(const JobFlag& left_detached) {
    if (left_detached.is_set() && !warn_drain_timed_out()) PyErr_WriteUnraisable(nullptr);
}

kesta::DrainScope python_drain_scope() {
    return [](const kesta::DrainPass& pass) -> kesta::DrainPassResult {
        // An idle ring is looked at without the interpreter lock: a dispatcher that took
        // it at every park interval would keep a thread waiting for it (an event loop's,
        // beside a long list built under it) from ever being handed it.
        if (!pass.has_work()) return {interpreter_alive() ? kesta::DrainOutcome::Drained : kesta::DrainOutcome::Ended, 0};
        auto entry = PythonEntry::enter();
        if (!entry) return {kesta::DrainOutcome::Ended, 0};
        return pass();
    };
}

namespace {

// `Slot` is `const RingEvent` (the event is copied) or `RingEvent` (moved out).
template <class Slot>
nb::object slot_object_or_report(Slot& slot) {
    constexpr bool kMove = !std::is_const_v<Slot>;
    try {
        if (auto* d = std::get_if<kesta::StreamData>(&slot.v)) {
            if constexpr (kMove) return kesta_data_to_typed(std::move(*d));
            else return kesta_data_to_typed(*d);
        }
        if (auto* c = std::get_if<kesta::StreamControl>(&slot.v)) {
            if constexpr (kMove) return kesta_control_to_typed(std::move(*c));
            else return kesta_control_to_typed(*c);
        }
    } catch (nb::python_error& e) {
        e.discard_as_unraisable(nb::none());
    }
    return {};
}

}  // namespace

nb::object event_object_or_report(const kesta::RingEvent& slot) { return slot_object_or_report(slot); }

nb::object event_object_or_report(kesta::RingEvent&& slot) { return slot_object_or_report(slot); }

bool call_or_report(nb::handle callable, nb::handle arg) {
    PyObject* result = call_one_arg(callable.ptr(), arg.ptr());
    if (result) {
        Py_DECREF(result);
        return true;
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_WriteUnraisable(nullptr);
    return false;
}

namespace {

// The forced unwind that ends a thread has no exception object, so the handler's
// reference is bound to null, which the undefined-behaviour checker would report; the
// handler never reads it. Nor is the address checker's stack bookkeeping right while that
// unwind passes: frames it skipped keep their poison, and the checker's own work before the
// rethrow trips over it. Both checkers stay on in everything this calls.
__attribute__((no_sanitize("address", "null"))) void deliver_event(const CallbackHandle& callback, nb::object& event,
                                                         const std::function<void()>& on_fault) {
    try {
        if (!call_or_report(callback.get(), event) && on_fault) on_fault();
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalizing and ends this thread from inside the callback,
        // which no longer holds the interpreter lock: the event stays with the dying
        // interpreter instead of being released without the lock.
        (void)event.release();
        throw;
    }
}

}  // namespace

kesta::RingHandler python_event_handler(std::shared_ptr<CallbackHandle> callback, std::function<void()> on_fault) {
    return [callback = std::move(callback), on_fault = std::move(on_fault)](const kesta::RingEvent& slot) {
        nb::object event = event_object_or_report(slot);
        if (!event.is_valid()) return;
        deliver_event(*callback, event, on_fault);
    };
}

}  // namespace corvexa::python
