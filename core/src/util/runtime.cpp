#include "corvexa/util/runtime.hpp"
#include "corvexa/util/task.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvexa/util/error_report.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/release_pages.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::util {

std::size_t usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

std::optional<std::size_t> address_space_cpus(std::optional<std::size_t> address_space_cap) noexcept {
    if (!address_space_cap) return std::nullopt;
    return std::max<std::size_t>(2, *address_space_cap / kAddressSpacePerCpu);
}

std::size_t thread_cpus(std::size_t usable, std::optional<std::size_t> address_space_cap) noexcept {
    const std::optional<std::size_t> room = address_space_cpus(address_space_cap);
    return room ? std::min(usable, *room) : usable;
}

std::optional<std::size_t> address_space_cap() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t thread_cpus() noexcept { return thread_cpus(usable_cpus(), address_space_cap()); }

namespace {

// The kernel's scheduling attributes, in their first layout (sched_setattr(2)); the C
// library declares neither the structure nor the call.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime_ns;  // for the default policy: the time slice asked for
    std::uint64_t deadline_ns;
    std::uint64_t period_ns;
};

}  // namespace

bool request_short_slice() noexcept {
#ifdef SYS_sched_setattr
    constexpr std::uint64_t kSliceNs = 100'000;
    if (::sched_getscheduler(0) != SCHED_OTHER) return false;
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return false;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime_ns = kSliceNs;
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
    return false;
#endif
}

namespace {

constexpr std::string_view kTarget = "corvexa::util::runtime";
constexpr std::size_t kKeptStrands = 16;

Error io_error_from(const std::system_error& e) {
    return Error::io(IoError{IoErrorKind::Other, e.code().value(), e.code().message()});
}

// What escaped a handler (`what`, null when it is no std::exception), logged. Short of
// memory for the message itself it goes unlogged: nothing may leave the worker's loop,
// as an exception out of the thread's function ends the process.
void log_escaped(const char* what) noexcept {
    try {
        report_error(kTarget, what != nullptr
                                  ? std::string("a handler on a runtime worker threw: ") + what
                                  : std::string("a handler on a runtime worker threw an unknown exception"));
    } catch (const std::bad_alloc&) {
    }
}

Error worker_start_out_of_memory(std::size_t started, std::size_t n) {
    return Error::OutOfMemory{"could not allocate the stack of worker thread " + std::to_string(started + 1) + " of " +
                              std::to_string(n)};
}

}  // namespace

namespace detail {

Error blocking_job_lost() { return Error::io(IoError::other("blocking job did not run to completion")); }

}  // namespace detail

namespace {

// The event loop, with the shutdown of its services (which destroys the handlers they
// hold, suspended coroutines among them) callable before its destruction.
class EventLoop : public asio::io_context {
public:
    using asio::io_context::io_context;
    void drop_handlers() { shutdown(); }
};

}  // namespace

struct Runtime::Impl {
    explicit Impl(const Options& options)
        : context(static_cast<int>(std::max<std::size_t>(options.worker_threads, 1))),
          work(asio::make_work_guard(context)),
          pool(options.blocking) {}

    void run_worker() {
        // The event loop wakes for every message and runs briefly. With the default slice,
        // a machine busy with other work kept it waiting for a CPU for most of a pull, and
        // the decode pool, fed by it, waited with it.
        (void)request_short_slice();
        for (;;) {
            try {
                context.run();
                return;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                log_escaped(e.what());
            } catch (...) {
                log_escaped(nullptr);
            }
        }
    }

    bool owns_current_thread() const {
        {
            std::lock_guard lk(mu);
            for (const auto& t : workers)
                if (t.is_current()) return true;
        }
        return pool.owns_current_thread();
    }

    void stop() {
        std::lock_guard lk(mu);
        work.reset();
        context.stop();
    }

    void shutdown() {
        stop();
        std::vector<SizedThread> joining;
        {
            std::lock_guard lk(mu);
            joining.swap(workers);
        }
        for (auto& t : joining) t.join();
        pool.shutdown();
    }

    void end(std::chrono::steady_clock::time_point deadline) {
        stop();
        std::vector<SizedThread> joining;
        {
            std::lock_guard lk(mu);
            joining.swap(workers);
        }
        for (auto& t : joining) t.join();
        (void)pool.shutdown_until(deadline);
        context.drop_handlers();
    }

    EventLoop context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool pool;
    mutable util::Mutex mu;
    std::vector<SizedThread> workers;
    std::size_t worker_count = 0;
};

Result<std::shared_ptr<Runtime>> Runtime::create(Options options) {
    const std::size_t n = std::max<std::size_t>(options.worker_threads, 1);
    std::shared_ptr<Impl> impl;
    try {
        impl = std::make_shared<Impl>(options);
    } catch (const std::system_error& e) {
        return fail(io_error_from(e));
    }
    // The threads start outside the runtime's lock (a start waits for its thread) and are
    // handed to it once started, or, when one fails, for the shutdown that joins them.
    std::vector<SizedThread> workers;
    std::size_t started = 0;
    const auto hand_over = [&] {
        std::lock_guard lk(impl->mu);
        impl->workers = std::move(workers);
    };
    try {
        workers.reserve(n);
        for (; started < n; ++started) {
            workers.emplace_back("corvexa-worker", kLibraryThreadStack, [raw = impl.get()] { raw->run_worker(); });
        }
        hand_over();
        impl->worker_count = n;
    } catch (const std::bad_alloc&) {
        hand_over();
        impl->shutdown();
        return fail(worker_start_out_of_memory(started, n));
    } catch (const std::system_error& e) {
        hand_over();
        impl->shutdown();
        // The system refuses a thread whose stack it cannot map as it refuses one over the
        // thread limit; under an address-space cap without room for the stack it is memory.
        if (e.code().value() == EAGAIN && !address_space_allows(kLibraryThreadStack))
            return fail(worker_start_out_of_memory(started, n));
        // Usually the process's thread count is capped: say how far it got.
        return fail(Error::io(IoError{IoErrorKind::Other, e.code().value(),
                                      "could not start worker thread " + std::to_string(started + 1) + " of " +
                                          std::to_string(n) + ": " + e.code().message()}));
    }
    (void)impl->pool.start_kept();
    // Strands made now, while a failure is only fewer kept: the first tasks take them
    // ready, and later ones those that finished tasks give back (detail::task_strand).
    try {
        detail::keep_strands(impl->context.get_executor(), kKeptStrands);
    } catch (const std::bad_alloc&) {
    }
    return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
    sync_point("runtime.destroyed");
    if (!impl_->owns_current_thread()) {
        impl_->shutdown();
        return;
    }
    impl_->stop();
    try {
        std::thread([impl = impl_] {
            leave_process_signals_to_the_application();
            impl->shutdown();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to join with: leave the stopped runtime to the process's end rather
        // than join the calling thread with itself.
        new std::shared_ptr<Impl>(std::move(impl_));
    }
}

Executor Runtime::executor() const noexcept { return impl_->context.get_executor(); }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_count; }
BlockingPool& Runtime::blocking_pool() noexcept { return impl_->pool; }

void Runtime::end(std::chrono::steady_clock::time_point deadline) {
    if (impl_->owns_current_thread()) {
        impl_->stop();
        return;
    }
    impl_->end(deadline);
}

void Runtime::shutdown() {
    if (impl_->owns_current_thread()) {
        impl_->stop();
    } else {
        impl_->shutdown();
    }
}

}  // namespace corvexa::util
