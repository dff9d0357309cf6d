// Test hooks for the module surface: core errors, converters, log events, configuration
// snapshots, the runtime and the blocking bridge.
#include "hooks.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <asio/post.hpp>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/blocking.hpp"
#include "support/coerce.hpp"
#include "support/py_api.hpp"
#include "config.hpp"
#include "corvexa/config/runtime.hpp"
#include "corvexa/flatfiles/unavailable_reason.hpp"
#include "corvexa/kesta/subscription.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/orva/shard_band.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/sleep.hpp"
#include "corvexa/util/timeline.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"

namespace nb = nanobind;

namespace corvexa::python::testing {

namespace {

template <class Kind, std::size_t N>
Kind kind_named(std::string_view name, const char* what) {
    for (std::size_t i = 0; i < N; ++i) {
        const auto k = static_cast<Kind>(i);
        if (display(k) == name) return k;
    }
    throw nb::value_error((std::string("unknown ") + what + " kind: " + std::string(name)).c_str());
}

std::string kind_text(const nb::object& kind) { return kind.is_none() ? std::string() : nb::cast<std::string>(kind); }
std::int64_t kind_int(const nb::object& kind, std::int64_t fallback) {
    return kind.is_none() ? fallback : nb::cast<std::int64_t>(kind);
}

// A core error of the named variant; `kind` picks the kind or code inside it and
// `message` fills its text.
Error make_error(const std::string& variant, const nb::object& kind, const std::string& message,
                 std::optional<std::pair<std::uint64_t, std::uint32_t>> retry_after) {
    if (variant == "transport")
        return Error::Transport{kind_named<TransportErrorKind, 8>(kind_text(kind), "transport"), message};
    if (variant == "grpc") {
        std::optional<Duration> hint;
        if (retry_after) hint = Duration{retry_after->first, retry_after->second};
        return Error::Grpc{grpc_kind_from_code(static_cast<std::int32_t>(kind_int(kind, 2))), message, hint, std::nullopt};
    }
    if (variant == "decompress") return Error::decompress_unknown_algorithm(static_cast<std::int32_t>(kind_int(kind, 7)));
    if (variant == "decode") return Error::decode_codec(message);
    if (variant == "auth") return Error::auth(kind_named<AuthErrorKind, 4>(kind_text(kind), "auth"), message);
    if (variant == "stream") return Error::stream(kind_named<StreamErrorKind, 6>(kind_text(kind), "stream"), message);
    if (variant == "config") {
        const std::string k = kind_text(kind);
        if (k == "OutOfRange") return Error::config_out_of_range(message, 50, 100, 60000);
        if (k == "MissingField") return Error::config_missing(message);
        if (k == "InvalidValue") return Error::config_invalid("field", message);
        if (k == "Io") return Error::Config{ConfigErrorKind{ConfigErrorKind::Io{message}}, "file unreadable", nullptr};
        if (k == "TomlParse")
            return Error::Config{ConfigErrorKind{ConfigErrorKind::TomlParse{message}}, "bad TOML", nullptr};
        if (k == "Internal") return Error::config_internal(message);
        throw nb::value_error("unknown config kind");
    }
    if (variant == "http") return Error::Http{HttpError{message}};
    if (variant == "io") return Error::io(IoError::other(message));
    if (variant == "tls") return Error::Tls{TlsError{message}};
    if (variant == "timeout") return Error::timeout(static_cast<std::uint64_t>(kind_int(kind, 0)));
    if (variant == "flatfiles_unavailable")
        return Error::FlatFilesUnavailable{flatfiles::FlatFilesUnavailableReason{
            flatfiles::FlatFilesUnavailableReason::RequestRejected{message}}};
    if (variant == "partial_reconnect")
        return Error::PartialReconnect{std::vector<kesta::FailedSubscription>(
            static_cast<std::size_t>(kind_int(kind, 1)), kesta::FailedSubscription{kesta::SubscriptionKind::Quote, {}})};
    if (variant == "partial_shard_fetch") {
        std::vector<orva::ShardBand> bands;
        for (std::int64_t i = 0; i < kind_int(kind, 1); ++i)
            bands.push_back({orva::ShardBand::Kind::Date, std::nullopt, "2024010" + std::to_string(i % 9 + 1),
                             "2024010" + std::to_string(i % 9 + 1)});
        return Error::PartialShardFetch{std::move(bands)};
    }
    if (variant == "handler_reentrancy") return Error::HandlerReentrancy{};
    if (variant == "out_of_memory") return Error::out_of_memory(static_cast<std::size_t>(kind_int(kind, 1)), 3, message);
    if (variant == "internal") return Error::Internal{message};
    throw nb::value_error(("unknown error variant: " + variant).c_str());
}

// Targets of events are static texts in the core; the hook keeps its own for good.
std::string_view intern_target(const std::string& target) {
    static util::Mutex mutex;
    static std::set<std::string, std::less<>> targets;
    std::lock_guard lock(mutex);
    return *targets.insert(target).first;
}

log::Level level_named(const std::string& name) {
    for (auto l : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error})
        if (log::level_name(l) == name) return l;
    throw nb::value_error("unknown level");
}

std::vector<log::Field> fields_from(const nb::list& fields) {
    std::vector<log::Field> out;
    for (nb::handle item : fields) {
        auto pair = nb::cast<nb::tuple>(item);
        const auto name = nb::cast<std::string>(pair[0]);
        nb::handle v = pair[1];
        if (PyBool_Check(v.ptr())) out.push_back({name, v.ptr() == Py_True});
        else if (PyFloat_Check(v.ptr())) out.push_back({name, nb::cast<double>(v)});
        else if (PyLong_Check(v.ptr()) && nb::cast<nb::int_>(v) >= nb::int_(0)) out.push_back({name, nb::cast<std::uint64_t>(v)});
        else if (PyLong_Check(v.ptr())) out.push_back({name, nb::cast<std::int64_t>(v)});
        else out.push_back({name, nb::cast<std::string>(v)});
    }
    return out;
}

void debug_log(const std::string& level, const std::string& target, const std::string& message, const nb::list& fields,
               bool foreign_thread) {
    const log::Level l = level_named(level);
    const std::string_view t = intern_target(target);
    auto f = fields_from(fields);
    if (!foreign_thread) {
        log::event(l, t, message, std::move(f));
        return;
    }
    ReleasedGil unlocked;
    std::thread([&] { log::event(l, t, message, std::move(f)); }).join();
}

// The refusing allocator of a child interpreter started with it preloaded
// (testing/refusing_allocator), found by name: null where there is none.
struct RefusingAllocator {
    void (*refuse)(unsigned long, int) noexcept = nullptr;
    int (*end)(unsigned long*) noexcept = nullptr;
};

RefusingAllocator refusing_allocator() {
    RefusingAllocator a;
    a.refuse = reinterpret_cast<decltype(a.refuse)>(::dlsym(RTLD_DEFAULT, "corvexa_refuse_allocation"));
    a.end = reinterpret_cast<decltype(a.end)>(::dlsym(RTLD_DEFAULT, "corvexa_refusal_end"));
    if (a.refuse == nullptr || a.end == nullptr) throw std::runtime_error("no refusing allocator is preloaded");
    return a;
}

// The runtime, built with one worker (it must not exist yet), and a step run on that
// worker while the calling thread waits for its result without the interpreter lock.
struct OneWorker {
    std::shared_ptr<util::Runtime> rt = runtime_from_config(config::RuntimeConfig{.worker_threads = 1});

    OneWorker() {
        if (rt->worker_count() != 1) throw std::runtime_error("the runtime was built before, with other workers");
    }
    template <class F>
    auto operator()(F step) const {
        std::promise<decltype(step())> done;
        auto got = done.get_future();
        asio::post(rt->executor(), [&] { done.set_value(step()); });
        nb::gil_scoped_release unlocked;
        return got.get();
    }
};

// One event, whose message and fields are made before the count starts, emitted with the
// emitting thread's allocation `refuse` refused (and with `rest` every later one, until the
// emit returns). `road`: "python", this thread with the interpreter lock; "native", a new
// native thread without it; "locked", a native thread under a library mutex, so that the
// event is kept and handed over where the thread lets go of it. Whether a refusal was
// made, and how many allocations the thread made from the emit's start to its end.
std::pair<bool, unsigned long> debug_log_refusing(const std::string& level, const std::string& target,
                                                  const std::string& message, const nb::list& fields,
                                                  const std::string& road, unsigned long refuse, bool rest) {
    const log::Level l = level_named(level);
    const std::string_view t = intern_target(target);
    auto f = fields_from(fields);
    std::string text = message;
    const RefusingAllocator allocator = refusing_allocator();
    if (road != "python" && road != "native" && road != "locked") throw nb::value_error("unknown road");
    unsigned long seen = 0;
    bool reached = false;
    const auto emit = [&] {
        util::Mutex mutex;
        std::optional<std::unique_lock<util::Mutex>> held;
        if (road == "locked") held.emplace(mutex);
        allocator.refuse(refuse, rest ? 1 : 0);
        log::event(l, t, std::move(text), std::move(f));
        held.reset();
        reached = allocator.end(&seen) != 0;
    };
    if (road == "python") {
        emit();
    } else {
        ReleasedGil unlocked;
        std::thread(emit).join();
    }
    return {reached, seen};
}

nb::object debug_coerce(const std::string& converter, nb::handle value, const char* name) {
    if (converter == "date") return nb::str(coerce_param<PyDateArg>(value, name).text.c_str());
    if (converter == "time") return nb::str(coerce_param<PyTimeArg>(value, name).text.c_str());
    if (converter == "string") return nb::str(coerce_param<PyStringArg>(value, name).text.c_str());
    if (converter == "symbols") return nb::cast(coerce_param<PySymbols>(value, name).symbols);
    throw nb::value_error("unknown converter");
}

// What the sleeping requests of the blocking bridge's hook went through.
struct SleepCounts {
    std::atomic<int> started{0};
    std::atomic<int> completed{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> gone{0};  // coroutine frames destroyed, by any path
};
SleepCounts g_sleeps;

struct FrameGone {
    FrameGone() = default;
    FrameGone(FrameGone&& o) noexcept : armed(std::exchange(o.armed, false)) {}
    ~FrameGone() {
        if (armed) ++g_sleeps.gone;
    }
    bool armed = true;
};

util::Task<std::uint64_t> sleeping(Duration d, FrameGone) {
    ++g_sleeps.started;
    auto sleep = util::sleep_for(d);
    Result<void> r = co_await std::move(sleep);
    if (!r) {
        ++g_sleeps.cancelled;
        co_return fail(std::move(r.error()));
    }
    ++g_sleeps.completed;
    co_return d.as_millis_u64();
}

util::Task<void> failing(Error e) { co_return fail(std::move(e)); }

// `fn()` called with the calling thread's allocation `refuse` refused, counted from the
// call: (whether a refusal was made, the allocations counted, the exception `fn` raised or
// None). Needs the refusing allocator preloaded.
std::tuple<bool, unsigned long, nb::object> debug_call_refusing(unsigned long refuse, nb::callable fn) {
    const RefusingAllocator allocator = refusing_allocator();
    nb::object raised = nb::none();
    allocator.refuse(refuse, 0);
    try {
        (void)fn();
    } catch (nb::python_error& e) {
        unsigned long seen = 0;
        const bool reached = allocator.end(&seen) != 0;
        return {reached, seen, nb::borrow(e.value())};
    }
    unsigned long seen = 0;
    const bool reached = allocator.end(&seen) != 0;
    return {reached, seen, raised};
}

util::Task<std::uint64_t> at_once() { co_return 0; }

// A blocking call (a sleep of `ms` on the runtime, through run_blocking; with 0, a request
// that ends at once, so that only the spawn and the completion allocate) with allocation
// `refuse` of one thread refused, counted from the call's start: `where` is "caller", the
// calling thread, or "runtime", the runtime's one worker (the runtime is built with one,
// and must not exist yet). The outcome as (whether a refusal was made, the allocations
// counted, the Python exception's type name or "" when the call returned).
std::tuple<bool, unsigned long, std::string> debug_blocking_sleep_refusing(std::uint64_t ms, const std::string& where,
                                                                           unsigned long refuse) {
    if (where != "caller" && where != "runtime") throw nb::value_error("unknown thread");
    const RefusingAllocator allocator = refusing_allocator();
    const OneWorker on_worker;
    std::string raised;
    unsigned long seen = 0;
    bool reached = false;
    if (where == "runtime") on_worker([&] { return allocator.refuse(refuse, 0), 0; });
    else allocator.refuse(refuse, 0);
    try {
        if (ms == 0) (void)run_blocking(at_once());
        else (void)run_blocking(sleeping(Duration::from_millis(ms), FrameGone{}));
    } catch (nb::python_error& e) {
        raised = nb::borrow<nb::str>(nb::handle(e.type()).attr("__name__")).c_str();
    } catch (const std::bad_alloc&) {
        raised = "MemoryError";
    }
    if (where == "runtime") {
        std::pair<int, unsigned long> end = on_worker([&] {
            unsigned long n = 0;
            const int r = allocator.end(&n);
            return std::pair{r, n};
        });
        reached = end.first != 0;
        seen = end.second;
    } else {
        reached = allocator.end(&seen) != 0;
    }
    return {reached, seen, raised};
}

// Where std::terminate was called from, written to the descriptor the child's answer
// goes to: asio's strand, scheduling itself again as its run ends, allocates inside a
// destructor, where a refusal can only end the process. That road is asio's, not the
// library's; a walk of refusals counts it apart. Found from the first frame of the
// module past the allocation itself, by its (mangled) name: "asio strand", "elsewhere",
// or "unnamed" where the C runtime's backtrace stops before any frame of the module
// (some stop at the personality routine that called for the end).
int g_terminate_fd = -1;
const void* g_module_base = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

bool is_allocation_frame(const char* name) {
    for (const char* part : {"thread_info_base", "aligned_new", "recycling_allocator", "_Znwm", "_Znam"})
        if (std::strstr(name, part) != nullptr) return true;
    return false;
}

[[noreturn]] void terminate_naming_its_road() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    const char* road = "\"unnamed\"";
    for (int i = 0; i < n; ++i) {
        Dl_info info{};
        if (::dladdr(frames[i], &info) == 0 || info.dli_fbase != g_module_base || info.dli_sname == nullptr ||
            is_allocation_frame(info.dli_sname))
            continue;
        road = std::strstr(info.dli_sname, "strand_executor_service7invoker") != nullptr ? "\"asio strand\""
                                                                                        : "\"elsewhere\"";
        break;
    }
    (void)!::write(g_terminate_fd, road, std::strlen(road));
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// The base address of the loaded object whose file is `file`, or null.
const void* loaded_object_base(const std::string& file) {
    struct Find {
        char want[PATH_MAX];
        const void* base = nullptr;
    } find;
    if (::realpath(file.c_str(), find.want) == nullptr) return nullptr;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* f = static_cast<Find*>(data);
            char got[PATH_MAX];
            if (info->dlpi_name == nullptr || *info->dlpi_name == 0 || ::realpath(info->dlpi_name, got) == nullptr ||
                std::strcmp(got, f->want) != 0)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
                Dl_info d{};
                if (::dladdr(reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr), &d) != 0)
                    f->base = d.dli_fbase;
                break;
            }
            return 1;
        },
        &find);
    return find.base;
}

// From now on, std::terminate writes the road it was called from (JSON) to `fd`, then
// ends the process as before; `module_file` is the library's module, whose frames name it.
void debug_name_terminate_road(int fd, const std::string& module_file) {
    g_module_base = loaded_object_base(module_file);
    if (g_module_base == nullptr) throw std::runtime_error("the module's file is not a loaded object");
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads what the unwinder needs, before memory is refused
    g_terminate_fd = fd;
    g_previous_terminate = std::set_terminate(&terminate_naming_its_road);
}

// `fn()` called with allocation `refuse` of the runtime's one worker refused, counted from
// the call (the runtime is built with one worker, and must not exist yet): (whether a
// refusal was made, the allocations counted, the exception `fn` raised or None).
std::tuple<bool, unsigned long, nb::object> debug_runtime_call_refusing(unsigned long refuse, nb::callable fn) {
    const RefusingAllocator allocator = refusing_allocator();
    const OneWorker on_worker;
    on_worker([&] { return allocator.refuse(refuse, 0), 0; });
    nb::object raised = nb::none();
    try {
        (void)fn();
    } catch (nb::python_error& e) {
        raised = nb::borrow(e.value());
    }
    const auto [reached, seen] = on_worker([&] {
        unsigned long n = 0;
        const int r = allocator.end(&n);
        return std::pair{r != 0, n};
    });
    return {reached, seen, raised};
}

// Calls `handler(i)` for i = 0 .. n-1 on the thread waiting in the bridge, as a per-chunk
// delivery handler; an exception it raises is reported as unraisable.
util::Task<std::uint64_t> delivering(CallerThread caller, std::uint64_t n, std::shared_ptr<PyRef> handler) {
    for (std::uint64_t i = 0; i < n; ++i) {
        auto running = caller.run([handler, i] {
            std::optional<PythonEntry> entry = PythonEntry::enter();
            if (!entry) return;
            DeliveryHandlerCall in_handler;
            PyObject* r = PyObject_CallFunction(handler->get().ptr(), "K", static_cast<unsigned long long>(i));
            if (!r) PyErr_WriteUnraisable(handler->get().ptr());
            Py_XDECREF(r);
        });
        Result<void> ran = co_await std::move(running);
        if (!ran) co_return fail(std::move(ran.error()));
    }
    co_return n;
}

// A copy of `config`'s reconnect policy, the last one once the caller drops the Config,
// let go by a native thread after the interpreter's exit has begun and before the exit
// hook is done, as a streaming thread ending with the process may. The thread counts as
// inside the interpreter (the hook waits for it) but does not hold the lock when it lets
// go. Returns once the thread waits.
void let_go_of_reconnect_policy_as_exit_begins(const PyConfig& config) {
    auto policy = std::make_shared<config::ReconnectPolicy>(config.snapshot().reconnect.policy);
    auto waiting = std::make_shared<std::promise<void>>();
    std::future<void> started = waiting->get_future();
    std::thread([policy = std::move(policy), waiting = std::move(waiting)]() mutable {
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (!entry) return waiting->set_value();
        // Let go of as ReleasedGil does, which would park on taking it back after the exit began.
        PyThreadState* state = PyEval_SaveThread();
        const detail::GilRecord found = detail::record_gil(detail::GilRecord::released);
        waiting->set_value();
        while (interpreter_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        policy.reset();
        detail::record_gil(found);
        PyEval_RestoreThread(state);
    }).detach();
    nb::gil_scoped_release unlocked;
    started.wait();
}

// A reference held plainly and one shared until exit, both let go of on a native thread
// without the interpreter lock, with the queue for such decrefs refused room if asked.
// The decrefs queued are drained before the hook returns.
void let_go_without_the_lock(nb::handle obj, bool refuse_queue) {
    PyRef plain(obj);
    std::shared_ptr<PyRef> shared = shared_until_exit(obj);
    detail::refuse_deferred_queue(refuse_queue);
    {
        nb::gil_scoped_release unlocked;
        std::thread([&] {
            plain.reset();
            shared.reset();
        }).join();
    }
    detail::refuse_deferred_queue(false);
    drain_deferred_decrefs();
}

using TimelineTuple = std::tuple<std::int64_t, std::int32_t, std::string, std::uint64_t, std::int64_t, std::int64_t>;

std::vector<TimelineTuple> timeline_tuples(const std::vector<util::timeline::Event>& events) {
    static constexpr const char* kNames[] = {"requested",    "sent",       "received", "framed",   "queued",
                                             "decode_start", "decode_end", "settled",  "collected",
                                             "reserved",     "wait_start", "wait_end"};
    std::vector<TimelineTuple> out;
    for (const auto& e : events)
        out.emplace_back(e.ns, e.thread, kNames[static_cast<std::size_t>(e.mark)], e.value, e.faults, e.sys_us);
    return out;
}

}  // namespace

void register_surface_hooks(nb::module_& m) {
    m.def(
        "_debug_type_names",
        [](const nb::list& objects) {
            nb::list out;
            for (nb::handle o : objects)
                out.append(nb::make_tuple(full_api_type_name(o.ptr()), limited_type_name_of(o.ptr())));
            return out;
        },
        nb::arg("objects"),
        "For each object, its type's tp_name and the name the stable-ABI module works out for it.");
    m.def(
        "_debug_raise",
        [](const std::string& variant, nb::object kind, const nb::object& message,
           std::optional<std::pair<std::uint64_t, std::uint32_t>> retry_after) {
            // Bytes stand for a server's text, which need not be UTF-8.
            const std::string text = nb::isinstance<nb::bytes>(message)
                                         ? std::string(nb::borrow<nb::bytes>(message).c_str(),
                                                       nb::borrow<nb::bytes>(message).size())
                                         : nb::cast<std::string>(message);
            to_py_err(make_error(variant, kind, text, retry_after)).raise();
        },
        nb::arg("variant"), nb::arg("kind").none() = nb::none(), nb::arg("message") = "",
        nb::arg("retry_after").none() = nb::none(),
        "Raise the exception of a core error built from the arguments; a bytes message is taken as it is.");
    m.def("_debug_coerce", &debug_coerce, nb::arg("converter"), nb::arg("value").none(), nb::arg("name"),
          "Run one argument converter ('date', 'time', 'string', 'symbols') as a parameter named `name`.");
    m.def("_debug_handovers", &handovers_on_this_thread,
          "How many times this thread has offered the interpreter lock to a waiting thread between the slices of "
          "a long conversion under the lock (never reset): a call of n items offers it at least "
          "ceil(n / _debug_list_slice) - 1 times.");
    m.attr("_debug_list_slice") = kListSlice;
    m.def("_debug_log_refusing", &debug_log_refusing, nb::arg("level"), nb::arg("target"), nb::arg("message"),
          nb::arg("fields"), nb::arg("road"), nb::arg("refuse"), nb::arg("rest"),
          "Emit one core log event with one of its road's allocations refused, in a child interpreter that "
          "preloads the refusing allocator; whether a refusal was made, and the allocations counted.");
    m.def("_debug_log_records_lost", &log::records_lost, "Log records lost on their road, process wide.");
    m.def("_debug_log", &debug_log, nb::arg("level"), nb::arg("target"), nb::arg("message"),
          nb::arg("fields") = nb::list(), nb::arg("foreign_thread") = false,
          "Emit one core log event, on this thread or on a new native thread.");
    m.def(
        "_debug_resolve_config",
        [](const PyConfig* config, std::optional<std::string> market_data_type, std::optional<std::string> streaming_type) {
            return PyConfig(resolve_direct_config(config, market_data_type, streaming_type));
        },
        nb::arg("config").none() = nb::none(), nb::arg("market_data_type").none() = nb::none(),
        nb::arg("streaming_type").none() = nb::none(), "The configuration a client constructor would start from.");
    m.def("_debug_let_go_of_reconnect_policy_as_exit_begins", &let_go_of_reconnect_policy_as_exit_begins,
          nb::arg("config"),
          "A native thread holds a copy of the config's reconnect policy and lets go of it, without the "
          "interpreter lock, once the interpreter's exit has begun.");
    m.def("_debug_let_go_without_the_lock", &let_go_without_the_lock, nb::arg("obj"), nb::arg("refuse_queue"),
          "Two references to obj, one shared until exit, let go of on a native thread without the "
          "interpreter lock; with refuse_queue, as if memory for the queue of such decrefs had run out.");
    m.def(
        "_debug_validate_config",
        [](const PyConfig& config) { return PyConfig(value_or_raise(config.snapshot().validate())); },
        nb::arg("config"), "Validate a snapshot as a connecting client does; the validated snapshot.");
    m.def(
        "_debug_runtime_workers",
        [](const PyConfig* config) {
            auto rt = config ? runtime_from_config(config->snapshot().runtime) : runtime();
            register_async_runtime(rt);
            return rt->worker_count();
        },
        nb::arg("config").none() = nb::none(), "Worker count of the process-wide runtime, creating it if needed.");
    m.def("_debug_decode_pool_workers", &orva::stream::decode_pool_workers,
          "Thread count of the process-wide decode pool, starting it if needed.");
    m.def("_debug_timeline_start", &util::timeline::start,
          "Records the pulls' timeline from now on, forgetting what was recorded before.");
    m.def(
        "_debug_timeline_stop", [] { return timeline_tuples(util::timeline::stop()); },
        "Stops recording; the events as (steady-clock ns, thread id, mark, value, the thread's minor faults and"
        " system CPU microseconds so far).");
    m.def(
        "_debug_timeline_events", [] { return timeline_tuples(util::timeline::recorded()); },
        "The events recorded so far, as _debug_timeline_stop gives them; recording goes on.");
    m.def(
        "_debug_blocking_sleep",
        [](std::uint64_t ms, bool in_delivery_handler) {
            std::optional<DeliveryHandlerCall> handler;
            if (in_delivery_handler) handler.emplace();
            auto request = sleeping(Duration::from_millis(ms), FrameGone{});
            return run_blocking(std::move(request));
        },
        nb::arg("ms"), nb::arg("in_delivery_handler") = false,
        "Sleep `ms` on the runtime through the blocking bridge; returns `ms`.");
    m.def(
        "_debug_blocking_fail",
        [](const std::string& variant, nb::object kind, const std::string& message) {
            auto request = failing(make_error(variant, kind, message, std::nullopt));
            run_blocking(std::move(request));
        },
        nb::arg("variant"), nb::arg("kind").none() = nb::none(), nb::arg("message") = "",
        "Run a request that fails with the core error built from the arguments through the blocking bridge.");
    m.def(
        "_debug_blocking_deliver",
        [](std::uint64_t n, nb::handle handler) {
            auto held = std::make_shared<PyRef>(handler);
            return run_blocking_with_caller([&](CallerThread caller) { return delivering(std::move(caller), n, held); });
        },
        nb::arg("n"), nb::arg("handler"),
        "Call handler(i) for i in range(n) from a request, on the waiting thread, as a delivery handler; returns n.");
    m.def("_debug_call_refusing", &debug_call_refusing, nb::arg("refuse"), nb::arg("fn"),
          "fn() with allocation `refuse` of the calling thread refused, in a child that preloads the refusing "
          "allocator: (refused, allocations counted, the exception raised or None).");
    m.def("_debug_blocking_sleep_refusing", &debug_blocking_sleep_refusing, nb::arg("ms"), nb::arg("where"),
          nb::arg("refuse"),
          "A blocking sleep with one allocation of the calling thread or the runtime's one worker refused, in a "
          "child that preloads the refusing allocator: (refused, allocations counted, exception type name).");
    m.def("_debug_name_terminate_road", &debug_name_terminate_road, nb::arg("fd"), nb::arg("module_file"),
          "From now on std::terminate writes to fd where it was called from, named by the frames of the "
          "module at module_file (JSON: \"asio strand\", \"elsewhere\" or \"unnamed\"), then ends the process.");
    m.def("_debug_runtime_call_refusing", &debug_runtime_call_refusing, nb::arg("refuse"), nb::arg("fn"),
          "fn() with allocation `refuse` of the runtime's one worker refused, in a child that preloads the refusing "
          "allocator: (refused, allocations counted, the exception raised or None).");
    m.def("_debug_delivery_handler_depth", &delivery_handler_depth,
          "How many Python per-chunk delivery handlers the calling thread is inside.");
    m.def(
        "_debug_blocking_sleeps",
        [] {
            return std::map<std::string, int>{{"started", g_sleeps.started.load()},
                                              {"completed", g_sleeps.completed.load()},
                                              {"cancelled", g_sleeps.cancelled.load()},
                                              {"gone", g_sleeps.gone.load()}};
        },
        "Counts of the bridge hook's sleeping requests: started, completed, cancelled, gone.");
}

}  // namespace corvexa::python::testing
