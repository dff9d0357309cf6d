#pragma once
// Memory kept for the next use instead of handed back to the system at once: the decode
// threads' chunk buffers, the column buffers of released Arrow batches, the bytes a
// connection receives, the row pages of a freed result. All of it counts in one budget for
// the process, sized from the memory it may use (a sixteenth of util::usable_memory_bytes():
// the machine's, or its cgroup's limit when smaller; at most kKeptCeiling), and each holder gives back what it
// keeps once it has kept or reused nothing for kKeptIdle: a decode thread by its own
// queue's idle time, the stores by the library's idle thread (hand_back_when_idle). The
// decode page (orva/decode/README.md) says why each holder keeps what it does.
//
// This folder holds the budget and its stores: the budget and the idle thread here, the
// block stores in blocks.hpp, the row mappings and their kept pages in row_pages.hpp, and
// how a store lives for the process in lasting.hpp.
//
// A holder keeps through a KeptShare, which counts what it holds and gives it back when it
// is destroyed, so the budget's count never outlives or misses what a holder keeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>

namespace corvexa::util {

// How long kept memory stays once nothing was kept or reused: long enough for the next
// pull or conversion of a program that works in a loop, short enough that one that pulled
// once has the memory back soon.
inline constexpr std::chrono::milliseconds kKeptIdle{1000};

// The most the process keeps, whatever its memory: a program that converts or pulls in a
// loop never idles long enough to give the budget back, so on a large host it would hold
// a sixteenth of it (4 GiB of 64) for as long as it runs. 256 MiB holds the column buffers
// of a 1M-row table and a freed result's pages as well as the sixteenth did.
inline constexpr std::size_t kKeptCeiling = std::size_t{256} << 20;

class KeptShare;

// A bound on bytes kept; with a parent, a part of the parent's budget with a bound of its
// own: what is kept in it counts in both.
class KeptMemory {
public:
    explicit KeptMemory(std::size_t bound = 0, KeptMemory* parent = nullptr) noexcept
        : bound_(bound), parent_(parent) {}
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // A new bound. Lowered under what is kept, no share grows until the total is within it
    // again; each gives back at its next keep() or when its holder idles out.
    void set_bound(std::size_t bytes) noexcept { bound_.store(bytes, std::memory_order_relaxed); }

    // The bound after a pull of `row_bytes` bytes of rows: a share of them, within the ceiling.
    void bound_by_pull(std::size_t row_bytes) noexcept { set_bound(std::min(kCeiling, row_bytes / kShare)); }

    std::size_t kept() const noexcept { return kept_.load(std::memory_order_relaxed); }
    std::size_t bound() const noexcept { return bound_.load(std::memory_order_relaxed); }

    // A sixteenth: 7.6 MiB after a pull of 1M quote rows, room for the buffers of two or
    // three decode threads that decoded full-size chunks. At most 16 MiB, whatever was
    // pulled (bound_by_pull).
    static constexpr std::size_t kShare = 16;
    static constexpr std::size_t kCeiling = std::size_t{16} << 20;

private:
    friend class KeptShare;
    // `held` of what is kept becomes `bytes`, here and in every budget above, when each
    // stays within its bound (or shrinks); false, nothing changed, otherwise.
    bool change(std::size_t held, std::size_t bytes) noexcept;
    // What is left below the bound, here and in every budget above: the least of them.
    std::size_t room() const noexcept;

    std::atomic<std::size_t> bound_;
    std::atomic<std::size_t> kept_{0};
    KeptMemory* const parent_;
};

// What one holder keeps in a budget. Move-only; destroyed, it gives back what it holds.
class KeptShare {
public:
    explicit KeptShare(KeptMemory& budget) noexcept : budget_(&budget) {}
    KeptShare(KeptShare&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
    KeptShare& operator=(KeptShare&&) = delete;
    KeptShare(const KeptShare&) = delete;
    KeptShare& operator=(const KeptShare&) = delete;
    ~KeptShare() { release(); }

    // Holds `bytes` instead of what it held: true when that stays within the budget (a
    // share shrinks always); else false, holding what it held. Never passes a bound,
    // whatever the shares ask at once. Each success is a use (note_kept_use).
    bool resize(std::size_t bytes) noexcept;
    // Grows by as much of `most` as every budget it counts in has room for, in whole
    // `unit`s (`unit` > 0): the growth, when it comes to `least` or more; else 0, holding
    // what it held. Never passes a bound, as resize() does not; a growth is a use.
    std::size_t grow_within(std::size_t least, std::size_t most, std::size_t unit) noexcept;
    // Holds nothing.
    void release() noexcept { (void)resize(0); }
    std::size_t held() const noexcept { return held_; }

private:
    KeptMemory* budget_;
    std::size_t held_ = 0;
};

// The process's budget: a sixteenth of the memory it may use, at most kKeptCeiling.
KeptMemory& kept_memory() noexcept;
// The decode threads' part of it: bounded by the last pull finished (bound_by_pull), and
// nothing before the first.
KeptMemory& kept_chunk_buffers() noexcept;
// The io threads' part of it (the receive buffers and message bytes of received_blocks(),
// blocks.hpp): an eighth of the rows' bytes of the last pull
// finished, at most KeptMemory::kCeiling, nothing before the first. Twice the decode
// threads' share: it holds a pull's message bytes in flight and the receive buffers past
// each connection's spares, which a sixteenth (7.6 MiB after 1M quote rows) did not.
KeptMemory& kept_received_bytes() noexcept;
// Both parts bounded after a pull of `row_bytes` bytes of rows finished.
void bound_parts_by_pull(std::size_t row_bytes) noexcept;

// A store of kept memory whose holder cannot notice its own idleness (no thread of its
// own waits on it): `hand_back` is called on the library's idle thread once nothing was
// kept or reused for kKeptIdle, and must give back all the store keeps. At most eight.
void hand_back_when_idle(void (*hand_back)() noexcept) noexcept;
// Calls every store's hand_back now, as the idle thread does once the library is idle.
void hand_back_idle_stores() noexcept;
// Something was kept or reused: the idle time starts again, and the idle thread runs
// (started now if this process has none). False when it cannot be started: the caller
// then keeps nothing.
bool note_kept_use() noexcept;

}  // namespace corvexa::util
