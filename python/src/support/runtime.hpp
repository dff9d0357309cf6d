#pragma once
// The process-wide runtime of the Python module: created by the first caller that needs
// it, from that caller's settings, and ended by the interpreter's exit hook.
#include <chrono>
#include <memory>

#include "corvexa/config/runtime.hpp"
#include "corvexa/util/runtime.hpp"

namespace corvexa::python {

// The runtime, built from `settings` when none exists yet; later settings change nothing.
// A failed build leaves no runtime, so the next call tries again. Any thread; needs no
// interpreter lock.
Result<std::shared_ptr<util::Runtime>> try_runtime_from_config(const config::RuntimeConfig& settings);

// The same for a caller holding the interpreter lock (released while building): a
// failure raises, as the configuration error of an out-of-range worker count, as
// MemoryError when a worker's stack could not be allocated, or else as RuntimeError
// saying that creating the runtime failed.
std::shared_ptr<util::Runtime> runtime_from_config(const config::RuntimeConfig& settings);
// runtime_from_config with default settings: one worker per CPU of util::thread_cpus().
std::shared_ptr<util::Runtime> runtime();

// The threads a conversion shares its work out on: the runtime's blocking pool once a
// client has made the runtime, else a pool of the module's own, so that a conversion (or
// a replay's) before the first client leaves the runtime to that client's settings. Null
// when there is neither. Any thread; needs no interpreter lock.
std::shared_ptr<util::BlockingPool> conversion_pool() noexcept;
// The Python exception of a failed try_runtime_from_config (MemoryError for memory, the
// configuration error of an out-of-range setting, else RuntimeError); needs the lock.
[[noreturn]] void raise_runtime_error(Error e);

// Ends the work of the runtime and of the conversion pool (util::Runtime::end), waiting
// for running jobs until `deadline` at the most: called by the interpreter's exit hook,
// without the interpreter lock, after the threads of the library have stopped entering
// Python, so that no task is left for the process's static destructors to destroy after
// the interpreter has gone. The references the tasks held are queued for the hook to let go.
void end_runtime_at_exit(std::chrono::steady_clock::time_point deadline) noexcept;

// Hands the runtime to the asyncio bridge once per process; later calls do nothing.
void register_async_runtime(const std::shared_ptr<util::Runtime>& rt);
// The runtime the asyncio bridge runs its awaitables on; null before registration.
std::shared_ptr<util::Runtime> registered_async_runtime() noexcept;

}  // namespace corvexa::python
