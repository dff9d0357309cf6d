#pragma once
// The asynchronous runtime section.
#include <cstddef>
#include <optional>

namespace corvexa::config {

struct RuntimeConfig {
    // Worker threads of the runtime; none: the runtime chooses; 0 counts as 1.
    std::optional<std::size_t> worker_threads;
};

}  // namespace corvexa::config
