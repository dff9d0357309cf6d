#include "support/py_support.hpp"

#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/sync_point.hpp"

#include "support/fork_safety.hpp"
#include "support/py_api.hpp"
#include "support/runtime.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace corvexa::python {

namespace {

util::Mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;  // decrefs queued by threads without the lock
std::atomic<bool> g_refuse_deferred_queue{false};  // set by refuse_deferred_queue() (tests only)

// The references of shared_until_exit still held, and whether the exit hook has let them
// go; under g_shared_mutex.
util::Mutex g_shared_mutex;
std::vector<PyRef*> g_shared;
bool g_shared_released = false;

util::Mutex g_entry_mutex;
util::CondVar g_entry_cv;
bool g_shutting_down = false;
std::size_t g_entries = 0;  // PythonEntry objects alive on foreign-capable paths
// Threads let in that have not taken the interpreter lock yet (PythonEntry::enter,
// ReleasedGil::reacquire). The exit hook waits for them all, however long, before the
// interpreter may finalise: one that asked for the lock after that would be ended inside
// the asking, a frame that cannot let the unwind pass.
std::size_t g_taking = 0;
// Wake-ups of waiters in progress (wake_unless_exiting); the exit hook ends the runtime
// only once none is. Under g_entry_mutex.
std::size_t g_wakes = 0;
// The thread of each PythonEntry alive, and those of them a stop gave up on
// (give_up_waiting_for): the exit waits for no entry of those. Under g_entry_mutex.
std::vector<std::thread::id> g_entry_threads;
std::vector<std::thread::id> g_given_up;
// From the exit hook's start on: the thread that runs it. Under g_entry_mutex.
bool g_exit_begun = false;
std::thread::id g_exit_thread;
// The PythonEntry objects alive on this thread: a library thread inside a callback has one.
thread_local int t_entries = 0;
thread_local detail::GilRecord t_gil = detail::GilRecord::none;  // see detail::record_gil

std::vector<std::function<void()>> g_shutdown_steps;  // touched under the interpreter lock only
PyObject* g_handover = nullptr;  // let_waiting_threads_run's function; under the interpreter lock
thread_local std::uint64_t t_handovers = 0;  // calls of g_handover made on this thread

// The stops of stop_at_exit, by owner; under g_exit_stops_mutex.
struct ExitStop {
    std::weak_ptr<const void> owner;
    ExitStopFn stop;
};
util::Mutex g_exit_stops_mutex;
std::vector<ExitStop> g_exit_stops;

// With g_entry_mutex held. Entries made before a fork() are not counted in the child, so
// the count never goes below zero.
void leave_entry_locked() noexcept {
    if (g_entries > 0) --g_entries;
    g_entry_cv.notify_all();
}

// With g_entry_mutex held. A thread whose entry cannot be listed is waited for as any.
void list_entry_locked() noexcept {
    try {
        g_entry_threads.push_back(std::this_thread::get_id());
    } catch (const std::bad_alloc&) {
    }
}

void unlist_entry_locked() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    if (auto it = std::find(g_entry_threads.begin(), g_entry_threads.end(), self); it != g_entry_threads.end())
        g_entry_threads.erase(it);
    // A thread id may be reused once its thread is gone: the mark goes with the last entry.
    if (std::find(g_entry_threads.begin(), g_entry_threads.end(), self) == g_entry_threads.end())
        std::erase(g_given_up, self);
}

// The entries alive that the exit still waits for; with g_entry_mutex held.
std::size_t entries_waited_for_locked() noexcept {
    std::size_t given_up = 0;
    for (std::thread::id t : g_entry_threads)
        if (std::find(g_given_up.begin(), g_given_up.end(), t) != g_given_up.end()) ++given_up;
    return g_entries > given_up ? g_entries - given_up : 0;
}

// A thread let in has the interpreter lock now.
void taken_lock() noexcept {
    std::lock_guard lock(g_entry_mutex);
    if (g_taking > 0) --g_taking;
    g_entry_cv.notify_all();
}

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030D0000
// The stable-ABI module, built for 3.12, has no call for it in its headers; the
// interpreter it is loaded into exports one under the name of its version (3.12's is
// private, 3.13 made it public). Looked up at import; without it, the atexit flag
// (g_shutting_down), set before finalisation starts, and Py_IsInitialized stand alone.
using FinalizingFn = int (*)();
FinalizingFn g_finalizing_fn = nullptr;

void look_up_finalizing() noexcept {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"})
        if (void* fn = dlsym(RTLD_DEFAULT, name)) {
            g_finalizing_fn = reinterpret_cast<FinalizingFn>(fn);
            return;
        }
}

bool finalizing() noexcept { return g_finalizing_fn != nullptr && g_finalizing_fn() != 0; }
#else
void look_up_finalizing() noexcept {}

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}
#endif

// Queues a decref for the next holder of the lock. A queue that cannot grow leaks the
// reference instead: these run in noexcept releases on any thread, where a refused
// allocation would otherwise end the process.
void defer_decref(PyObject* p) noexcept {
    try {
        if (g_refuse_deferred_queue.load(std::memory_order_relaxed)) throw std::bad_alloc();
        std::lock_guard lock(g_deferred_mutex);
        g_deferred.push_back(p);
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

namespace detail {
GilRecord record_gil(GilRecord now) noexcept { return std::exchange(t_gil, now); }

void refuse_deferred_queue(bool refuse) noexcept { g_refuse_deferred_queue.store(refuse, std::memory_order_relaxed); }

std::size_t entries_alive() noexcept {
    std::lock_guard lock(g_entry_mutex);
    return g_entries;
}

bool wait_entries_at_most(std::size_t count, std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(g_entry_mutex);
    return g_entry_cv.wait_for(lock, timeout, [&] { return g_entries <= count; });
}

bool begin_wake() noexcept {
    std::lock_guard lock(g_entry_mutex);
    if (g_shutting_down || !Py_IsInitialized() || finalizing()) return false;
    ++g_wakes;
    return true;
}

void end_wake() noexcept {
    std::lock_guard lock(g_entry_mutex);
    if (g_wakes > 0) --g_wakes;
    g_entry_cv.notify_all();
}
}  // namespace detail

PyRef& PyRef::operator=(PyRef&& o) noexcept {
    if (this != &o) {
        reset();
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

void PyRef::reset() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    if (!p) return;
    if (Py_IsInitialized() && gil_held()) {
        Py_DECREF(p);
        return;
    }
    // Past the exit hook's drain nobody lets go of the queue any more; once the
    // interpreter is finalising nothing is queued at all.
    if (!Py_IsInitialized() || finalizing()) return;
    defer_decref(p);
}

std::shared_ptr<PyRef> shared_until_exit(nb::handle o) {
    auto ref = std::make_unique<PyRef>(o);
    {
        std::lock_guard lock(g_shared_mutex);
        g_shared.push_back(ref.get());
    }
    return std::shared_ptr<PyRef>(ref.release(), [](PyRef* r) noexcept {
        {
            std::lock_guard lock(g_shared_mutex);
            std::erase(g_shared, r);
            // Without the lock the reference is queued whatever the shutdown state: the
            // exit hook, which takes this mutex before it lets go of the rest, drains the
            // queue afterwards. Past the hook the reference is gone already.
            if (!g_shared_released && !(Py_IsInitialized() && gil_held()))
                if (PyObject* p = r->take()) defer_decref(p);
        }
        delete r;  // with the lock, its decref runs here, outside the mutex
    });
}

namespace {

// In the exit hook, with the interpreter lock held.
void release_shared() noexcept {
    std::vector<PyObject*> held;
    {
        std::lock_guard lock(g_shared_mutex);
        // Without room for the list, the references are left to the exiting process.
        try {
            held.reserve(g_shared.size());
        } catch (const std::bad_alloc&) {
        }
        for (PyRef* r : g_shared)
            if (held.size() < held.capacity())
                if (PyObject* p = r->take()) held.push_back(p);
        g_shared_released = true;
    }
    for (PyObject* p : held) Py_DECREF(p);
    drain_deferred_decrefs();
}

}  // namespace

void drain_deferred_decrefs() noexcept {
    std::vector<PyObject*> pending;
    {
        std::lock_guard lock(g_deferred_mutex);
        pending.swap(g_deferred);
    }
    for (PyObject* p : pending) Py_DECREF(p);
}

// The finaliser holds the interpreter lock from the moment it begins, and a thread that
// asks for the lock after that is ended by the interpreter inside the asking. The flag
// that the asking reads is the one read here, so the answer is exact for the thread it
// ended. From 3.14 the interpreter hangs such a thread there for good instead: it never
// comes back out, so nothing at the exit may join or wait for a thread that can be in
// Python then.
bool ended_by_finalizer() noexcept { return finalizing() || !Py_IsInitialized(); }

bool gil_held() noexcept {
    switch (t_gil) {
        case detail::GilRecord::released: return false;
        // The finaliser holds the lock from its start on, so a thread let in that finds it
        // begun was ended where its Python code asked for the lock back.
        case detail::GilRecord::entered:
            if (ended_by_finalizer()) return false;
            break;
        case detail::GilRecord::none: break;
    }
    // A yes lets go of references at once, so the thread state must agree: a release that
    // kept no record (a bare PyEval_SaveThread inside an entry) then answers no, and the
    // reference waits.
    return Py_IsInitialized() && own_thread_state_attached();
}

bool interpreter_alive() noexcept {
    if (!Py_IsInitialized() || finalizing()) return false;
    std::lock_guard lock(g_entry_mutex);
    return !g_shutting_down;
}

std::optional<PythonEntry> PythonEntry::enter() noexcept {
    // No thread of ours enters Python while it holds a library mutex (the lock order).
    if (util::library_locks_held() > 0) util::note_lock_rule_breach();
    {
        std::lock_guard lock(g_entry_mutex);
        if (g_shutting_down || !Py_IsInitialized() || finalizing()) return std::nullopt;
        ++g_entries;
        ++g_taking;
        list_entry_locked();
    }
    util::sync_point("python.entry_let_in");
    PythonEntry entry(PyGILState_Ensure(), detail::record_gil(detail::GilRecord::entered));
    taken_lock();
    ++t_entries;
    drain_deferred_decrefs();
    return entry;
}

PythonEntry::~PythonEntry() {
    if (!active_) return;
    --t_entries;
    if (ended_by_finalizer()) {
        // Ended inside: the unwind passes here without the lock, and the thread state it
        // would let go of may be gone with the finaliser's clean-up. It stays with the
        // dying interpreter; so does everything the Python code in progress held.
        util::sync_point("python.entry_ended_by_finalizer");
    } else if (gil_held()) {
        PyGILState_Release(state_);
    }
    t_gil = found_;
    std::lock_guard lock(g_entry_mutex);
    unlist_entry_locked();
    leave_entry_locked();
}

void give_up_waiting_for(std::thread::id thread) noexcept {
    std::lock_guard lock(g_entry_mutex);
    if (std::find(g_entry_threads.begin(), g_entry_threads.end(), thread) == g_entry_threads.end()) return;
    if (std::find(g_given_up.begin(), g_given_up.end(), thread) != g_given_up.end()) return;
    try {
        g_given_up.push_back(thread);
    } catch (const std::bad_alloc&) {
    }
    g_entry_cv.notify_all();
}

void park_until_exit() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The forced unwind that ends a thread has no exception object, so a handler's reference
// to it is bound to null, which the undefined-behaviour checker would report; nor is the
// address checker's stack bookkeeping right while that unwind passes. The handlers
// below never read it and never leave; both checkers stay on in what they call.
__attribute__((no_sanitize("address", "null"))) nb::object call_method_parked(
    nb::handle self, const char* name, std::initializer_list<nb::handle> args) {
    constexpr std::size_t kMaxArgs = 4;
    if (args.size() > kMaxArgs) throw std::length_error("too many arguments for a parked call");
    const nb::str method(name);
    PyObject* argv[kMaxArgs + 1] = {self.ptr()};
    std::size_t n = 1;
    for (nb::handle a : args) argv[n++] = a.ptr();
    PyObject* result = nullptr;
    try {
        result = PyObject_VectorcallMethod(method.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

__attribute__((no_sanitize("address", "null"))) nb::object import_parked(const char* name) {
    PyObject* module = nullptr;
    try {
        module = PyImport_ImportModule(name);
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
    if (!module) throw nb::python_error();
    return nb::steal(module);
}

void park_if_ended_by_exit() noexcept {
    if (t_entries > 0 || !Py_IsInitialized() || !gil_held()) return;
    {
        std::lock_guard lock(g_entry_mutex);
        if (!g_exit_begun || g_exit_thread == std::this_thread::get_id()) return;
    }
    (void)PyEval_SaveThread();
    park_until_exit();
}

void let_waiting_threads_run() {
    if (!interpreter_alive()) return;
    // The interpreter hands its lock to a thread that asked for it only where its loop
    // looks at its pending work, as at the start of a Python function; a release and retake
    // from C++ does not (each retake restarts the waiting thread's switch interval, so it
    // never asks). A call of an empty Python function is such a place.
    if (!g_handover) {
        nb::object code = nb::steal(Py_CompileString("lambda: None", "<corvexa handover>", Py_eval_input));
        if (!code) throw nb::python_error();
        nb::dict globals;
        nb::object fn = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
        if (!fn) throw nb::python_error();
        if (!g_handover) g_handover = fn.release().ptr();  // kept for the life of the process
    }
    // What the pending work raises (a signal handler's KeyboardInterrupt) is the caller's.
    nb::object none = nb::steal(PyObject_CallNoArgs(g_handover));
    ++t_handovers;
    if (!none) throw nb::python_error();
}

std::uint64_t handovers_on_this_thread() noexcept { return t_handovers; }

nb::object items_taken_whole(nb::handle obj) {
    if (PyTuple_CheckExact(obj.ptr())) return nb::borrow(obj);
    if (!PyList_CheckExact(obj.ptr())) return {};
    nb::object whole = nb::steal(PyList_AsTuple(obj.ptr()));
    if (!whole) throw nb::python_error();
    return whole;
}

void ReleasedGil::reacquire() noexcept {
    if (!ts_) return;
    // Nor does one wait for the interpreter lock with one held.
    if (util::library_locks_held() > 0) util::note_lock_rule_breach();
    bool park = false;
    {
        std::lock_guard lock(g_entry_mutex);
        park = g_shutting_down || finalizing();
        if (!park) {
            ++g_entries;
            ++g_taking;
        }
    }
    // Parked outside the entry lock: the exit hook needs that lock to finish.
    if (park) park_until_exit();
    PyEval_RestoreThread(ts_);
    ts_ = nullptr;
    t_gil = found_;
    taken_lock();
    std::lock_guard lock(g_entry_mutex);
    leave_entry_locked();
}

namespace {

// How long the exit waits for entries in progress: as long as a streaming stop waits for
// its consumer. A callback that has not returned by then must not keep the process alive.
constexpr auto kExitEntryBound = std::chrono::milliseconds(5000);

// The stops of the owners still alive, each once, in the order they were registered.
void run_exit_stops(std::chrono::steady_clock::time_point deadline) noexcept {
    std::vector<std::pair<std::shared_ptr<const void>, ExitStopFn>> due;
    {
        std::lock_guard lock(g_exit_stops_mutex);
        for (auto& e : g_exit_stops)
            if (auto owner = e.owner.lock()) due.emplace_back(std::move(owner), std::move(e.stop));
        g_exit_stops.clear();
    }
    for (auto& [owner, stop] : due) {
        try {
            stop(deadline);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable(nb::none());
        } catch (...) {
        }
    }
}

// Runs in the interpreter's atexit phase, before finalisation, on the main thread with
// the lock held. The sessions still running stop first, while their threads may still
// enter Python. Then the lock is released while waiting so that entries in progress
// (which may be waiting for it) can finish, and the runtime's work is ended. All within
// one bound.
void on_interpreter_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kExitEntryBound;
    {
        std::lock_guard lock(g_entry_mutex);
        g_exit_begun = true;
        g_exit_thread = std::this_thread::get_id();
    }
    run_exit_stops(deadline);
    {
        std::lock_guard lock(g_entry_mutex);
        g_shutting_down = true;
    }
    Py_BEGIN_ALLOW_THREADS;
    const detail::GilRecord found = detail::record_gil(detail::GilRecord::released);
    {
        std::unique_lock lock(g_entry_mutex);
        g_entry_cv.wait_until(lock, deadline, [] { return entries_waited_for_locked() == 0; });
    }
    util::sync_point("python.exit_waits_for_takers");
    {
        // Those only wait for the lock, which nothing holds now but a thread running Python
        // code, which hands it on: unbounded, as the retake that ends this block is.
        std::unique_lock lock(g_entry_mutex);
        g_entry_cv.wait(lock, [] { return g_taking == 0; });
    }
    {
        // A wake-up let through before the flag reaches into the loop that ends below.
        std::unique_lock lock(g_entry_mutex);
        g_entry_cv.wait(lock, [] { return g_wakes == 0; });
    }
    // The tasks still pending (a stream or pull nobody awaits any more, a daemon thread's
    // call) are destroyed now, while the references they hold can still be let go: their
    // decrefs are queued and drained below.
    end_runtime_at_exit(deadline);
    t_gil = found;
    Py_END_ALLOW_THREADS;
    drain_deferred_decrefs();
    for (auto& step : g_shutdown_steps) step();
    g_shutdown_steps.clear();
    release_shared();
}

}  // namespace

void reset_interpreter_entries_after_fork() noexcept {
    // Threads of the parent that were inside the interpreter, or queuing decrefs, do not
    // exist here; their queued decrefs are dropped (leaked) with them.
    new (&g_deferred_mutex) util::Mutex;
    new (&g_deferred) std::vector<PyObject*>;
    new (&g_shared_mutex) util::Mutex;
    new (&g_shared) std::vector<PyRef*>;
    new (&g_entry_mutex) util::Mutex;
    new (&g_entry_cv) util::CondVar;
    g_entries = 0;
    g_taking = 0;
    new (&g_entry_threads) std::vector<std::thread::id>;
    new (&g_given_up) std::vector<std::thread::id>;
    g_wakes = 0;
    // The parent's sessions run on threads this process does not have: nothing to stop.
    new (&g_exit_stops_mutex) util::Mutex;
    new (&g_exit_stops) std::vector<ExitStop>;
}

void install_shutdown_hook() {
    // The binding library's report of its objects still alive when the interpreter has
    // gone. What a daemon thread's frame holds is alive then by design (the interpreter
    // never finalises such a frame), and nothing is lost, so a user's process prints none;
    // the test runs ask for it (CORVEXA_LEAK_REPORT=1) and fail on any.
    const char* report = std::getenv(kLeakReportVariable);
    nb::set_leak_warnings(report != nullptr && std::string_view(report) == "1");
    look_up_finalizing();
    nb::module_ atexit = nb::module_::import_("atexit");
    atexit.attr("register")(nb::cpp_function(&on_interpreter_exit));
}

void at_shutdown(std::function<void()> f) { g_shutdown_steps.push_back(std::move(f)); }

void stop_at_exit(std::weak_ptr<const void> owner, ExitStopFn stop) {
    std::lock_guard lock(g_exit_stops_mutex);
    std::erase_if(g_exit_stops, [&](const ExitStop& e) {
        return e.owner.expired() || (!e.owner.owner_before(owner) && !owner.owner_before(e.owner));
    });
    g_exit_stops.push_back({std::move(owner), std::move(stop)});
}

void export_name(nb::handle m, const char* name) {
    nb::object all;
    if (nb::hasattr(m, "__all__")) {
        all = m.attr("__all__");
    } else {
        all = nb::list();
        nb::setattr(m, "__all__", all);
    }
    nb::cast<nb::list>(all).append(nb::str(name));
}

void export_attr(nb::handle m, const char* name, nb::handle obj) {
    export_name(m, name);
    nb::setattr(m, name, obj);
}

void rethrow_if_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

std::optional<nanobind::object> lookup_attr(nanobind::handle obj, nanobind::handle name) {
    PyObject* found = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (found) return nanobind::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nanobind::python_error();
    PyErr_Clear();
    return std::nullopt;
}

}  // namespace corvexa::python
