#include "corvexa/util/kept_memory.hpp"

namespace corvexa::util {

std::size_t KeptMemory::keep(std::size_t held, std::size_t bytes) noexcept {
    std::size_t now = kept_.load(std::memory_order_relaxed);
    for (;;) {
        // `now` counts `held` already: only the difference is asked for.
        const std::size_t others = now - held;
        const std::size_t bound = bound_.load(std::memory_order_relaxed);
        const bool fits = bytes <= bound && others <= bound - bytes;
        const std::size_t next = fits ? others + bytes : others;
        if (kept_.compare_exchange_weak(now, next, std::memory_order_relaxed)) return fits ? bytes : 0;
    }
}

void KeptMemory::give_back(std::size_t held) noexcept { kept_.fetch_sub(held, std::memory_order_relaxed); }

KeptMemory& kept_memory() noexcept {
    // Never destroyed: the decode threads hold shares of it until the process ends.
    static KeptMemory* const m = new KeptMemory();
    return *m;
}

}  // namespace corvexa::util
