#pragma once
// The asynchronous runtime section.
#include <cstddef>
#include <memory>
#include <optional>

#include "corvexa/error.hpp"

namespace corvexa::util {
class Runtime;
}

namespace corvexa::config {

struct RuntimeConfig {
    // Worker threads of the runtime; none: one per CPU of util::thread_cpus(); 0 counts as 1.
    // Under an address-space cap (RLIMIT_AS) a count set here is held to the CPUs the cap
    // leaves room for (util::address_space_cpus()): each worker costs the cap an allocator
    // arena (64 MiB reserved) besides its stack, and a few more than that filled the cap
    // before a call's own data did.
    std::optional<std::size_t> worker_threads;

    // Upper bound of worker_threads: more is a configuration error, never an attempt to
    // start that many threads.
    static constexpr std::size_t kMaxWorkerThreads = 1024;

    // Builds a new multi-thread runtime with I/O and timers. Fails with Error::Config
    // (out of range, "runtime.worker_threads") above kMaxWorkerThreads, or with the Io error
    // of the thread or event-loop creation. Keeps no state: every call builds a new runtime.
    Result<std::shared_ptr<util::Runtime>> build_runtime() const;

    // The workers build_runtime() starts under `address_space_cap` (none: no cap), for a
    // worker_threads within its bound.
    std::size_t worker_count(std::optional<std::size_t> address_space_cap) const noexcept;
};

}  // namespace corvexa::config
