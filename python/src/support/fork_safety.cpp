#include "support/fork_safety.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace corvexa::python {

namespace {

std::atomic<std::uint64_t> g_generation{0};
std::once_flag g_installed;

void on_fork_child() noexcept {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    reset_runtime_after_fork();
    reset_interpreter_entries_after_fork();
    reset_logging_bridge_after_fork();
}

}  // namespace

void install_fork_handlers() {
    std::call_once(g_installed, [] { (void)pthread_atfork(nullptr, nullptr, &on_fork_child); });
}

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace corvexa::python
