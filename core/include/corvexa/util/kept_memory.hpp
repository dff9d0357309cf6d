#pragma once
// Memory kept for the next use instead of handed back to the system at once: a buffer
// whose pages the next pull would fault in again stays resident while its holder is idle,
// within a process-wide bound on the bytes so kept. Holders give theirs back after an idle
// time of their own, and at once when keeping them would pass the bound.
//
// The bound follows the pulls: a share of the rows' bytes of the last one finished, within
// a fixed ceiling, and nothing before the first. What is kept is then resident before the
// next pull begins and reused by it, so it adds nothing to a pull's own peak, and a process
// that pulls little keeps little.
#include <algorithm>
#include <atomic>
#include <cstddef>

namespace corvexa::util {

class KeptMemory {
public:
    explicit KeptMemory(std::size_t bound = 0) noexcept : bound_(bound) {}
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // A holder that keeps `held` bytes (as this returned last, 0 at first) asks to keep
    // `bytes`: returns what it keeps now, `bytes` when the total stays within the bound, and
    // else 0, when it must hand back all it holds (its earlier share is given back here).
    // Never passes the bound, whatever the holders ask at once.
    std::size_t keep(std::size_t held, std::size_t bytes) noexcept;

    // A new bound. Lowered under what is kept, no holder keeps more until the total is within
    // it again: each gives its share back at its next keep() or when it idles out.
    void set_bound(std::size_t bytes) noexcept { bound_.store(bytes, std::memory_order_relaxed); }

    // The bound after a pull of `row_bytes` bytes of rows: a share of them, within the ceiling.
    void bound_by_pull(std::size_t row_bytes) noexcept { set_bound(std::min(kCeiling, row_bytes / kShare)); }

    // The holder handed back the `held` bytes keep() last returned to it.
    void give_back(std::size_t held) noexcept;

    std::size_t kept() const noexcept { return kept_.load(std::memory_order_relaxed); }
    std::size_t bound() const noexcept { return bound_.load(std::memory_order_relaxed); }

    // A sixteenth: 7.6 MiB after a pull of 1M quote rows, room for the buffers of two or
    // three decode threads that decoded full-size chunks. At most 16 MiB, whatever was
    // pulled: what an idle process holds for a second.
    static constexpr std::size_t kShare = 16;
    static constexpr std::size_t kCeiling = std::size_t{16} << 20;

private:
    std::atomic<std::size_t> bound_;
    std::atomic<std::size_t> kept_{0};
};

// The process's: what the decode threads keep of their chunk buffers between chunks and
// pulls; every finished pull sets its bound (bound_by_pull).
KeptMemory& kept_memory() noexcept;

}  // namespace corvexa::util
