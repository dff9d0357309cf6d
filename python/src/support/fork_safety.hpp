#pragma once
// Children made by fork(). Only the forking thread exists in a child, so the module's
// process-wide singletons (the runtime with its workers and blocking pool, the runtime of
// the asyncio bridge, the logging bridge's level cache, the queued decrefs, the sessions to
// stop at exit and the count of threads inside the interpreter) are reset there: nothing the parent's threads owned
// is joined, destroyed or waited for (it is leaked on purpose), and every lock they might
// have held is made anew. The child builds its own runtime on first use; a client
// inherited from the parent refuses to be used.
#include <cstdint>

namespace corvexa::python {

// Registers the at-fork handler; once per process, at import.
void install_fork_handlers();

// 0 in the process that imported the module, raised by one in every child made by fork().
// An object stamped with another value was inherited from an ancestor process.
std::uint64_t process_generation() noexcept;

// The resets of each singleton's owner, called by the at-fork handler in the child only,
// before any Python code runs there. They allocate nothing, take no lock and run no
// destructor of the old state.
void reset_runtime_after_fork() noexcept;             // runtime.cpp
void reset_interpreter_entries_after_fork() noexcept;  // py_support.cpp
void reset_logging_bridge_after_fork() noexcept;      // logging_bridge.cpp

}  // namespace corvexa::python
