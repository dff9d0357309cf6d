#pragma once
// CPU affinity of the thread that drains a streaming session's event ring.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvexa::kesta {

// The cores the process may run on, in increasing order; none when the platform cannot
// say.
std::optional<std::vector<std::size_t>> usable_cores();

// Increasing core numbers as a CPU list: runs of two or more as "first-last", the rest
// alone, joined by commas ("0-3,8"; "" for none).
std::string cpu_list_text(std::span<const std::size_t> cores);

// Pins the calling thread to `core` when one is given; the core must be among
// `usable_cores()`. Nothing fails: a core outside them (the warning names them as a CPU
// list) or a refused pin is logged as a warning (target "corvexa::kesta::affinity") and
// the thread continues unpinned.
void pin_consumer_thread(std::optional<std::size_t> core);

}  // namespace corvexa::kesta
