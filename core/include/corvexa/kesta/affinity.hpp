#pragma once
// CPU affinity of the thread that drains a streaming session's event ring.
#include <cstddef>
#include <optional>
#include <vector>

namespace corvexa::kesta {

// The cores the process may run on, in increasing order; none when the platform cannot
// say.
std::optional<std::vector<std::size_t>> usable_cores();

// Pins the calling thread to `core` when one is given; the core must be among
// `usable_cores()`. Nothing fails: an unavailable core or a refused pin is logged as a
// warning (target "corvexa::kesta::affinity") and the thread continues unpinned.
void pin_consumer_thread(std::optional<std::size_t> core);

}  // namespace corvexa::kesta
