#pragma once
// Delivery of streamed events to a Python callable on a dispatcher thread: the drain scope
// that holds the interpreter lock for one pass, and the per-event handler that converts
// each event, calls the callable and reports what it raises.
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "corvexa/client/streaming_state.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "support/py_support.hpp"

namespace corvexa::python {

// A registered callable. The last holder releases it under the interpreter lock while
// that can still be taken, so what the callable holds goes at once.
class CallbackHandle {
public:
    explicit CallbackHandle(nanobind::handle callable) : ref_(callable) {}
    ~CallbackHandle();
    CallbackHandle(const CallbackHandle&) = delete;
    CallbackHandle& operator=(const CallbackHandle&) = delete;
    nanobind::handle get() const noexcept { return ref_.get(); }

private:
    PyRef ref_;
};

// The callable registered in `state` (what its sessions deliver to), or null.
std::shared_ptr<CallbackHandle> registered_callback(client::StreamingState& state);

// The callable registered in `state` when it is the collector's to count: only the state
// holds it (no session delivers to it, no call in flight holds it). A running session's
// dispatcher holds it too, and calls it: it then stays reachable, as a running thread's
// function does. Needs the interpreter lock.
PyObject* sole_callable(client::StreamingState* state) noexcept;
// The collector's clear: lets go of that callable when only the state holds it (a
// dispatcher keeps its own reference until it ends). Needs the lock.
void clear_sole_callable(client::StreamingState* state) noexcept;

// The one bound that a stop and the drain wait after it share.
inline std::chrono::steady_clock::time_point drain_deadline() {
    return std::chrono::steady_clock::now() + client::kTeardownBound;
}
inline Duration time_left(std::chrono::steady_clock::time_point deadline) {
    return Duration::from_chrono(deadline - std::chrono::steady_clock::now());
}
// What a drain waits for, after the session's name: the dispatcher, which ends once its
// callback has returned and the io thread has ended the stream, and the io and ping
// threads. Python code may hold either: the callback, or a logging handler that the io
// thread's records run.
inline constexpr const char* kDrainWaitedFor =
    "threads have not ended: the consumer callback, or the I/O thread (in a slow logging handler, say), may still be "
    "running.";
// The RuntimeWarning of a stop whose consumer did not finish within the bound; false when
// issuing it raised (the exception is then set). Needs the lock.
bool warn_drain_timed_out();

// A flag that a blocking job sets on its own thread and its caller reads once the job has
// returned or was given up on: the job holds its own reference to the flag.
class JobFlag {
public:
    std::function<void()> setter() const {
        return [flag = flag_] { flag->store(true); };
    }
    bool is_set() const noexcept { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};
// A reconnect's warning, as a stop's, when its teardown left the old session's dispatcher
// detached (`left_detached` set); a warning that raised goes to the unraisable hook. Needs
// the lock.
void warn_if_left_detached(const JobFlag& left_detached);

// Takes the interpreter lock for the pass; ends the drain once the interpreter is going away.
kesta::DrainScope python_drain_scope();
// The Python object of a ring slot's event; none for a marker slot, and none after a
// failed conversion, which goes to the unraisable hook. Needs the lock.
nanobind::object event_object_or_report(const kesta::RingEvent& slot);
// The same, moving the event out of `slot`, which is left for the caller to clear.
nanobind::object event_object_or_report(kesta::RingEvent&& slot);
// `callable(arg)`, its result dropped; false after a raise, which goes to the unraisable
// hook. Needs the lock.
bool call_or_report(nanobind::handle callable, nanobind::handle arg);
// Converts each event, calls `callback(event)`; a raising call goes to the unraisable
// hook and then `on_fault`; a failed conversion only to the hook. Needs the lock held
// (by the scope).
kesta::RingHandler python_event_handler(std::shared_ptr<CallbackHandle> callback, std::function<void()> on_fault);

}  // namespace corvexa::python
