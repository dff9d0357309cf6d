#pragma once
// Safe use of the interpreter from any thread: a reference holder that may be released
// without the interpreter lock, the shutdown flag that keeps foreign threads out of a
// finalising interpreter, and the module-export helper that keeps `__all__` in step.
#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "corvexa/util/sync_point.hpp"
#include "support/visibility.hpp"

namespace corvexa::python {

// Owns one strong reference. Releasing it where the calling thread does not hold the
// interpreter lock queues the decref; the queue is drained by the next thread that enters
// Python through `PythonEntry` or `drain_deferred_decrefs`, or by the exit hook. Once the
// interpreter is finalising the reference is leaked: the interpreter frees everything itself.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes a new reference to `o`; the caller holds the interpreter lock.
    explicit PyRef(nanobind::handle o) noexcept : p_(o.ptr()) { Py_XINCREF(p_); }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept;
    ~PyRef() { reset(); }

    void reset() noexcept;
    // The reference handed to the caller, which then owns it; null when there was none.
    PyObject* take() noexcept { return std::exchange(p_, nullptr); }
    nanobind::handle get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

void drain_deferred_decrefs() noexcept;

namespace detail {
// While set, a decref queued without the lock finds its queue's growth refused, as when
// memory runs out (tests only).
void refuse_deferred_queue(bool refuse) noexcept;
// How many PythonEntry objects are alive, and a wait until at most `count` are: true, or
// false at `timeout` (tests only).
std::size_t entries_alive() noexcept;
bool wait_entries_at_most(std::size_t count, std::chrono::milliseconds timeout) noexcept;
}  // namespace detail

// A reference that holders on any thread share, let go under the interpreter lock even
// when its last holder is a library thread ending as the process exits: the exit hook
// lets go of every one still held, and a holder that goes without the lock queues the
// decref for the next holder of the lock, or for the hook.
CORVEXA_PY_VISIBLE std::shared_ptr<PyRef> shared_until_exit(nanobind::handle o);

// True until the interpreter's `atexit` phase has begun (or it is finalising); after that
// no thread the library owns may enter Python.
bool interpreter_alive() noexcept;

// True once the interpreter finalizes. A thread of ours inside Python code (a callback, a
// log handler) that finds it so was ended by the interpreter where that code asked for
// the lock back (a sleep or a wait waking, C code taking it back), and is unwinding
// without the lock, its thread state perhaps freed: on its way out it lets go of no
// lock, thread state or reference, and calls nothing of Python.
bool ended_by_finalizer() noexcept;

namespace detail {
// The library's record of the interpreter lock on one thread: taken by an entry it made
// (PythonEntry), let go by a release it made (ReleasedGil, the exit's wait), or neither.
// Each of those sets it where it takes or lets go of the lock and puts back the record it
// found where it leaves, so that they nest.
enum class GilRecord : std::uint8_t { none, entered, released };
// Sets the calling thread's record; answers the one it replaces.
GilRecord record_gil(GilRecord now) noexcept;
}  // namespace detail

// Whether the calling thread holds the interpreter lock, from the library's record: no
// inside a release it made, nor inside an entry it made once the finalizer ended the
// thread there (it unwinds without the lock). Otherwise (inside an entry, or with no
// record: a thread that called in from Python, a library thread outside any entry) it
// holds the lock when its own thread state is the one attached
// (own_thread_state_attached). Never PyGILState_Check, which answers yes for every thread
// once the process has made a subinterpreter.
bool gil_held() noexcept;

// Holds the interpreter lock for a thread of any origin, or nothing when the interpreter
// is shutting down. The `atexit` hook waits (with the lock released, for at most 5 s)
// until every entry still in progress has left (but those a stop gave up on:
// give_up_waiting_for), so no thread is inside Python when finalisation starts unless it
// is stuck in a callback that does not return; and, however
// long, until every thread let in has the lock, so none asks for it afterwards. An entry
// whose thread the finalizer ended inside (ended_by_finalizer) lets go of nothing.
class PythonEntry {
public:
    static std::optional<PythonEntry> enter() noexcept;
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;
    PythonEntry(PythonEntry&& o) noexcept : state_(o.state_), active_(o.active_), found_(o.found_) {
        o.active_ = false;
    }
    PythonEntry& operator=(PythonEntry&&) = delete;
    ~PythonEntry();

private:
    PythonEntry(PyGILState_STATE s, detail::GilRecord found) noexcept : state_(s), active_(true), found_(found) {}
    PyGILState_STATE state_;
    bool active_;
    detail::GilRecord found_;  // the thread's record before the entry, put back as it leaves
};

namespace detail {
// The span of one wake-up in wake_unless_exiting: false, and no span, once it is dropped.
bool begin_wake() noexcept;
void end_wake() noexcept;
}  // namespace detail

// Runs `wake`, the wake-up of a waiter parked on the runtime for a Python caller (a
// reader's pull, blocking or awaitable), from a thread of any origin, unless the exit has
// begun: from the exit hook's shutdown flag on (and once the interpreter finalizes) the
// waiter may be the frame of a thread the finalizer froze, parked in a loop the hook ends,
// so the wake-up is dropped and touches nothing of it. The hook waits for the wake-ups in
// progress before it ends the runtime. `wake` must not throw, wait, or need the
// interpreter lock.
template <class F>
void wake_unless_exiting(F&& wake) noexcept {
    util::sync_point("python.waiter_wake");
    if (detail::begin_wake()) {
        std::forward<F>(wake)();
        detail::end_wake();
    }
    util::sync_point("python.waiter_wake_done");
}

// For a stop whose bounded wait for a callback ran out: the exit does not wait for the
// entry into Python that `thread` is inside (the callback that did not return), so a
// script ends within one bound in all. Any thread, no lock held.
void give_up_waiting_for(std::thread::id thread) noexcept;

// Releases the interpreter lock for a blocking wait on a Python thread (use instead of
// `nanobind::gil_scoped_release`). Taking the lock back once shutdown has begun would end
// the thread with a forced unwind that the binding layer's dispatcher cannot let pass
// (the process would abort), so such a thread parks instead until the process exits.
class ReleasedGil {
public:
    ReleasedGil() noexcept : ts_(PyEval_SaveThread()), found_(detail::record_gil(detail::GilRecord::released)) {}
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() { reacquire(); }
    void reacquire() noexcept;

private:
    PyThreadState* ts_;
    detail::GilRecord found_;  // the thread's record before the release, put back with the lock
};

// Runs `f` without the interpreter lock; once shutdown has begun no thread of ours
// enters Python any more, so `f` runs with the lock kept (taking it back would park).
template <class F>
auto without_gil(F&& f) {
    if (!interpreter_alive()) return f();
    ReleasedGil released;
    return f();
}

// Lets a thread that waits for the interpreter lock take it, then takes it back, as the
// interpreter's own loop does between bytecodes: C++ work that must hold the lock for long
// calls it every so many items, so that another thread's event loop keeps running. A
// thread waits a switch interval (`sys.getswitchinterval()`) before it asks. Needs the
// lock and no library mutex; raises what the interpreter's pending work raises there (a
// signal handler's exception, on the main thread). Once shutdown has begun it does nothing.
void let_waiting_threads_run();

// How many times the calling thread has offered the interpreter lock through
// let_waiting_threads_run (before shutdown began), whether or not a thread was waiting to
// take it: a test tells by it that a long run of work under the lock was cut into slices.
// Never reset.
std::uint64_t handovers_on_this_thread() noexcept;

// How many items a long run of work under the interpreter lock (a list's conversion, in
// either direction) takes between two calls of `let_waiting_threads_run`.
inline constexpr std::size_t kListSlice = 1024;

// An exact list's items as the interpreter copies them into a tuple in one step, or an
// exact tuple itself: what another thread does to the list once the lock is handed over
// reaches none of them. No object (invalid) for any other type. Needs the lock.
nanobind::object items_taken_whole(nanobind::handle obj);

// A new list of `to_py(item)` for each of `items`, in order, built with the interpreter
// lock held and handed to a waiting thread every kListSlice items, so that a long list
// leaves another thread's event loop running. No other code can reach the list before it
// is returned.
template <class Items, class ToPy>
nanobind::list list_in_slices(Items&& items, ToPy&& to_py) {
    nanobind::list out;
    std::size_t i = 0;
    for (auto&& item : items) {
        if (i > 0 && i % kListSlice == 0) let_waiting_threads_run();
        ++i;
        out.append(to_py(std::forward<decltype(item)>(item)));
    }
    return out;
}

// The environment variable that turns on, when "1", the binding library's report of its
// objects still alive at the interpreter's end ("nanobind: leaked N instances!"); off
// otherwise.
inline constexpr const char* kLeakReportVariable = "CORVEXA_LEAK_REPORT";

// Parks the calling thread until the process ends; never returns.
[[noreturn]] void park_until_exit() noexcept;

// For a call whose wait the interpreter's exit ended before the shutdown flag was set (the
// exit stops the sessions still running first, and with them a reconnect that a daemon
// thread has in flight): parks the calling thread, without the interpreter lock, as
// ReleasedGil's does once the shutdown has begun, so that the error of that end is not
// raised on a thread that the exit never lets finish. Returns at once before the exit, on
// the thread that runs it, and on a library thread inside a callback. Needs the lock.
void park_if_ended_by_exit() noexcept;

// Runs `f`, the body of a method that runs Python code of its own (a conversion through
// pyarrow, say) on whichever thread calls it, a daemon thread included. The finalising
// interpreter ends such a thread, when it asks for the lock back, with a forced unwind;
// that unwind must not reach the binding layer's dispatcher, which cannot let it pass
// (the process would abort), so the thread parks instead, as ReleasedGil's does.
template <class F>
decltype(auto) parked_if_ended(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
}

// Calls out to Python code that may give up the interpreter lock inside (pyarrow's
// conversions, pandas, polars, an import). When the finalising interpreter ends the
// thread there, it parks in this frame: an unwind would release, without the lock, every
// reference that the frames between here and parked_if_ended hold (a deallocator that
// asks for the lock back then ends the process in std::terminate).
// `self.name(args...)`: a new reference; a Python error is thrown.
nanobind::object call_method_parked(nanobind::handle self, const char* name,
                                    std::initializer_list<nanobind::handle> args = {});
// `import name`.
nanobind::object import_parked(const char* name);

// Registers the `atexit` hook behind `interpreter_alive`, and sets the leak report from
// kLeakReportVariable; called once at import.
void install_shutdown_hook();
// Runs `stop(deadline)` in that hook while `owner` is alive, first of all, with the
// interpreter lock held and before the shutdown flag is set: for a session still running
// when a script ends, so that it stops and its callbacks go under the lock while threads
// may still take it. `stop` may release the lock to wait, until `deadline` at the most:
// the hook's one bound, which the stops and its wait for entries in progress share; it
// warns of nothing. A later registration for the same owner replaces the earlier one; an
// owner that is gone takes its entry with it. `stop` should hold what it touches weakly:
// the registry keeps it until the owner goes.
using ExitStopFn = std::function<void(std::chrono::steady_clock::time_point deadline)>;
void stop_at_exit(std::weak_ptr<const void> owner, ExitStopFn stop);
// Runs `f` in that hook, with the interpreter lock held, after the shutdown flag is set:
// for objects that live as long as the process but form cycles the collector cannot see.
void at_shutdown(std::function<void()> f);

// Adds `obj` to module `m` under `name`, first appending the name to the module's
// `__all__` (created empty by the first addition).
void export_attr(nanobind::handle m, const char* name, nanobind::handle obj);
// Appends `name` to `__all__` for an attribute that was already set (nanobind sets a
// class on its module when it creates it).
void export_name(nanobind::handle m, const char* name);
// Adds the function `f` to module `m` under `name` (nanobind's `def`, with `extra`), first
// appending the name to the module's `__all__`.
template <class F, class... Extra>
void export_function(nanobind::module_& m, const char* name, F&& f, const Extra&... extra) {
    export_name(m, name);
    m.def(name, std::forward<F>(f), extra...);
}

// The exits never suppress the exception of the with block: they return False. Typed as
// `Literal[False]`, not `bool`, so a type checker knows that a function returning inside
// the block returns.
inline constexpr const char* kExitSig =
    "def __exit__(self, _exc_type: object | None = None, _exc_value: object | None = None, "
    "_traceback: object | None = None) -> typing.Literal[False]";
// The `__aexit__` whose future yields False.
inline constexpr const char* kAexitSig =
    "def __aexit__(self, _exc_type: object | None = None, _exc_value: object | None = None, "
    "_traceback: object | None = None) -> asyncio.Future[typing.Literal[False]]";

// `__exit__` or `__aexit__` on `cls`: `fn` takes the object and the exception type, value
// and traceback, each None when not given.
template <class Cls, class Fn, class... Extra>
void def_exit(Cls& cls, const char* name, Fn&& fn, const Extra&... extra) {
    namespace nb = nanobind;
    cls.def(name, std::forward<Fn>(fn), nb::arg("_exc_type").none() = nb::none(),
            nb::arg("_exc_value").none() = nb::none(), nb::arg("_traceback").none() = nb::none(), extra...);
}

// `getattr(obj, name)`, or nothing when the lookup raises AttributeError; any other
// exception propagates. Needs the interpreter lock.
std::optional<nanobind::object> lookup_attr(nanobind::handle obj, nanobind::handle name);

// For a `catch (...)` on a thread that may enter Python: the forced unwind that ends a
// thread must pass, or the process aborts.
void rethrow_if_forced_unwind();

}  // namespace corvexa::python
