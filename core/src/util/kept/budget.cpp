#include "corvexa/util/kept/budget.hpp"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <new>

#include "corvexa/util/kept/lasting.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/memory_limit.hpp"
#include "corvexa/util/named_thread.hpp"

namespace corvexa::util {

bool KeptMemory::change(std::size_t held, std::size_t bytes) noexcept {
    std::size_t now = kept_.load(std::memory_order_relaxed);
    for (;;) {
        // `now` counts `held` already: only the difference is asked for.
        const std::size_t others = now - held;
        if (bytes > held) {
            const std::size_t bound = bound_.load(std::memory_order_relaxed);
            if (bytes > bound || others > bound - bytes) return false;
        }
        if (kept_.compare_exchange_weak(now, others + bytes, std::memory_order_relaxed)) break;
    }
    if (parent_ != nullptr && !parent_->change(held, bytes)) {
        kept_.fetch_sub(bytes - held, std::memory_order_relaxed);  // only a growth is refused
        return false;
    }
    return true;
}

std::size_t KeptMemory::room() const noexcept {
    const std::size_t bound = bound_.load(std::memory_order_relaxed);
    const std::size_t kept = kept_.load(std::memory_order_relaxed);
    const std::size_t here = kept < bound ? bound - kept : 0;
    return parent_ != nullptr ? std::min(here, parent_->room()) : here;
}

std::size_t KeptShare::grow_within(std::size_t least, std::size_t most, std::size_t unit) noexcept {
    // Another share may take the room between the look and the growth: then the room left
    // is looked at again, a few times at most.
    for (int tries = 0; tries < 4; ++tries) {
        const std::size_t growth = std::min(most, budget_->room()) / unit * unit;
        if (growth == 0 || growth < least) return 0;
        if (resize(held_ + growth)) return growth;
    }
    return 0;
}

bool KeptShare::resize(std::size_t bytes) noexcept {
    if (bytes == held_) return true;
    if (!budget_->change(held_, bytes)) return false;
    if (bytes > held_ && !note_kept_use()) {
        (void)budget_->change(bytes, held_);
        return false;
    }
    held_ = bytes;
    return true;
}

// A budget in static storage of its own, never destroyed: holders give their shares back
// until the process ends. Making it allocates nothing, so that a first use cannot fail.
template <KeptMemory& (*Self)() noexcept>
KeptMemory* lasting_budget(std::size_t bound, KeptMemory* parent) noexcept {
    alignas(KeptMemory) static unsigned char storage[sizeof(KeptMemory)];
    return ::new (static_cast<void*>(storage)) KeptMemory(bound, parent);
}

KeptMemory& kept_memory() noexcept {
    static KeptMemory* const m =
        lasting_budget<kept_memory>(std::min(usable_memory_bytes() / 16, kKeptCeiling), nullptr);
    return *m;
}

KeptMemory& kept_chunk_buffers() noexcept {
    static KeptMemory* const m = lasting_budget<kept_chunk_buffers>(0, &kept_memory());
    return *m;
}

KeptMemory& kept_received_bytes() noexcept {
    static KeptMemory* const m = lasting_budget<kept_received_bytes>(0, &kept_memory());
    return *m;
}

void bound_parts_by_pull(std::size_t row_bytes) noexcept {
    kept_chunk_buffers().bound_by_pull(row_bytes);
    kept_received_bytes().set_bound(std::min(KeptMemory::kCeiling, row_bytes / (KeptMemory::kShare / 2)));
}

namespace {

// The idle thread's state: the stores it empties, and when memory was last kept or reused.
struct Idle {
    util::Mutex mu;
    util::CondVar cv;
    std::array<void (*)() noexcept, 8> stores{};
    std::size_t count = 0;
    std::chrono::steady_clock::time_point last{};
    bool pending = false;  // kept or reused since the stores were last emptied
    pid_t thread_of = 0;   // the process whose idle thread runs

    // A child's condition variable may count a waiter that the child does not have.
    void in_child() noexcept {
        new (&cv) util::CondVar;
        mu.unlock();
    }
};

Idle& idle() {
    static Idle& s = make_lasting<Idle, idle, HandBack::no>();
    return s;
}

// What the library's threads freed into malloc's arenas while they worked (a chunk's
// rows decoded apart and copied in, message bytes) stays resident there until something
// trims it: once idle, the free pages of every arena go back too.
void trim_heap() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

[[noreturn]] void run_idle(Idle& s) {
    std::unique_lock lk(s.mu);
    for (;;) {
        s.cv.wait(lk, [&s] { return s.pending; });
        const auto due = s.last + kKeptIdle;
        if (std::chrono::steady_clock::now() < due) {
            s.cv.wait_until(lk, due);
            continue;
        }
        s.pending = false;
        lk.unlock();
        hand_back_idle_stores();
        trim_heap();
        lk.lock();
    }
}

}  // namespace

void hand_back_when_idle(void (*hand_back)() noexcept) noexcept {
    Idle& s = idle();
    std::lock_guard lk(s.mu);
    if (s.count < s.stores.size()) s.stores[s.count++] = hand_back;
}

void hand_back_idle_stores() noexcept {
    Idle& s = idle();
    std::unique_lock lk(s.mu);
    const auto stores = s.stores;
    const std::size_t count = s.count;
    lk.unlock();
    for (std::size_t i = 0; i < count; ++i) stores[i]();
}

bool note_kept_use() noexcept {
    Idle& s = idle();
    std::lock_guard lk(s.mu);
    s.last = std::chrono::steady_clock::now();
    if (s.thread_of != ::getpid()) {
        try {
            SizedThread("corvexa-kept", kLibraryThreadStack, [&s] { run_idle(s); }).detach();
        } catch (...) {
            return false;  // no thread to give it back: nothing is kept
        }
        s.thread_of = ::getpid();
    }
    if (!s.pending) {
        s.pending = true;
        s.cv.notify_one();
    }
    return true;
}

}  // namespace corvexa::util
