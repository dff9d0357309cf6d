#pragma once
// The asynchronous runtime: an I/O and timer event loop run by N worker threads, plus a
// blocking pool that grows on demand (see BlockingPool).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "corvexa/error.hpp"
#include "corvexa/util/async.hpp"
#include "corvexa/util/blocking_pool.hpp"
#include "corvexa/util/detail/blocking_call.hpp"

namespace corvexa::util {

// The CPUs this process may run on (its affinity, as taskset or a container sets it), else
// the machine's; at least 1. The runtime's default worker count and the decode pool's size.
std::size_t usable_cpus() noexcept;

// The CPUs the library sizes its thread counts by (the runtime's default worker count, the
// decode pool, the threads of a conversion): usable_cpus(), save under an address-space
// cap (RLIMIT_AS), where every thread that allocates costs the cap an allocator arena of
// its own (64 MiB reserved) besides its stack. There it is one CPU for each
// kAddressSpacePerCpu of the cap, and never fewer than two (or usable_cpus() when that is
// less), so a call that fits under a cap on two CPUs fits under it on every CPU. Read
// when asked.
inline constexpr std::size_t kAddressSpacePerCpu = std::size_t{2} << 30;
std::size_t thread_cpus() noexcept;
// The process's address-space cap (RLIMIT_AS), none when it has none. Read when asked.
std::optional<std::size_t> address_space_cap() noexcept;
std::size_t thread_cpus(std::size_t usable, std::optional<std::size_t> address_space_cap) noexcept;
// The CPUs an address-space cap leaves room for, whatever CPUs the process may run on: one
// for each kAddressSpacePerCpu of it, never fewer than two; none without a cap. A worker
// count set by hand is held to it, as the threads sized by thread_cpus() are.
std::optional<std::size_t> address_space_cpus(std::optional<std::size_t> address_space_cap) noexcept;

// Asks the scheduler to run the calling thread in short time slices (the shortest it
// grants, 0.1 ms): woken with work, such a thread gets a CPU busy with other work sooner,
// for a shorter turn, while its share of the CPU stays what its nice value gives it. For
// threads that wake often and run briefly, the event loop's. The nice value is kept, and
// a thread under another policy than the default is left as it is. False when the kernel
// refused the request; a kernel that knows no slices of this kind takes and ignores it.
bool request_short_slice() noexcept;

class Runtime {
public:
    struct Options {
        std::size_t worker_threads = 1;  // 0 counts as 1
        // One blocking thread is started with the workers and stays: the hand-off of a call's
        // outcome to its caller (an awaitable's event loop) runs on the blocking pool, so it
        // must find a thread even when the process can start no new one.
        BlockingPool::Options blocking{.kept_threads = 1};
    };

    // Starts the worker threads ("corvexa-worker") and the blocking pool's kept threads.
    // Fails with the Io error of the worker or event-loop creation that failed; nothing is
    // left running then. A kept thread that cannot start is left to be started on demand.
    static Result<std::shared_ptr<Runtime>> create(Options options);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // shutdown(). Destroyed on one of its own threads (the last reference dropped inside a
    // task or blocking job), it stops at once and a helper thread joins the threads.
    ~Runtime();

    // The event loop's executor. Tasks started with spawn() get a strand of it each.
    Executor executor() const noexcept;
    std::size_t worker_count() const noexcept;
    BlockingPool& blocking_pool() noexcept;

    // Submits `fn` to the blocking pool at once (not when awaited); the returned awaitable
    // waits for it without holding a worker. The result
    // is fn's Result unchanged, or fn's value wrapped in a Result. A coroutine cancelled while
    // it waits gets cancelled_error() at once; the job still runs to completion and its
    // output is dropped. An exception thrown by fn is rethrown in the awaiting coroutine. A
    // job that never ran (shutdown) gives an Io error.
    template <class F>
    asio::awaitable<Result<detail::blocking_value_t<F>>> spawn_blocking(F fn) {
        return detail::run_blocking(blocking_pool(), std::move(fn));
    }

    // Stops the event loop (unfinished tasks are dropped at their suspension points), then
    // joins the workers and shuts the blocking pool down, waiting for running jobs. Called
    // on one of the runtime's own threads, it only stops the loop; the joining happens when
    // the Runtime is destroyed.
    void shutdown();

    // Ends the runtime's work for good, as a process does before its static objects go:
    // the event loop stops, the workers are joined, the blocking pool refuses new jobs and
    // waits for the running ones until `deadline` at the most, and then the tasks left are
    // destroyed (their coroutine frames, with what they hold) on the calling thread. A task
    // started later never runs. Called on one of the runtime's own threads, it only
    // stops the loop.
    void end(std::chrono::steady_clock::time_point deadline);

    struct Impl;

private:
    explicit Runtime(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

    std::shared_ptr<Impl> impl_;
};

}  // namespace corvexa::util
