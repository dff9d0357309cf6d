#include "corvexa/columnar/buffer_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>
#include <new>

#include "corvexa/util/kept_memory.hpp"
#include "corvexa/util/release_pages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CORVEXA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CORVEXA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CORVEXA_POISON(p, n) ((void)(p), (void)(n))
#define CORVEXA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace corvexa::columnar::buffer_cache {

namespace {

// Four classes per power of two (m * 2^k, m in 4..7): a block is at most a quarter larger
// than asked for, and batches of nearby row counts share classes.
std::size_t size_class(std::size_t bytes) noexcept {
    const int shift = std::bit_width(bytes - 1) - 3;
    const std::size_t step = std::size_t{1} << shift;
    return (bytes + step - 1) / step * step;
}

struct Kept {
    void* block;
    std::size_t bytes;  // its size class
};

// A block straight from the system, so that one handed back is the process's no more,
// whatever malloc would do with it; the sanitizer's allocator otherwise, which checks
// every access to it.
void* new_block(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(bytes);
#else
    return util::map_untouched(bytes);
#endif
}

void free_block(void* block, std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(block, bytes);
#else
    util::unmap_untouched(block, bytes);
#endif
}

struct Cache {
    std::mutex mu;
    std::deque<Kept> kept;  // oldest freed first
    util::KeptShare share{util::kept_memory()};

    Cache() {
        // Registered before its own fork handlers, so that a fork takes the idle thread's
        // lock after this one's, the order give() takes them in.
        util::hand_back_when_idle(clear);
        // A child forked while another thread held the lock would wait for it for ever.
        pthread_atfork([] { instance().mu.lock(); }, [] { instance().mu.unlock(); }, [] { instance().mu.unlock(); });
    }

    static Cache& instance() {
        // Never destroyed: blocks may be given back by threads still running at exit.
        static Cache* const cache = new Cache;
        return *cache;
    }

    // The oldest kept block, taken out (the lock held).
    Kept pop_oldest() noexcept {
        const Kept oldest = kept.front();
        kept.pop_front();
        (void)share.resize(share.held() - oldest.bytes);
        CORVEXA_UNPOISON(oldest.block, oldest.bytes);
        return oldest;
    }
};

}  // namespace

void* take(std::size_t bytes) {
    const std::size_t cls = size_class(bytes);
    Cache& c = Cache::instance();
    {
        std::lock_guard lock(c.mu);
        // The most recently freed block of the class: the likeliest to be in cache still.
        for (auto it = c.kept.rbegin(); it != c.kept.rend(); ++it) {
            if (it->bytes != cls) continue;
            void* block = it->block;
            (void)c.share.resize(c.share.held() - cls);
            c.kept.erase(std::next(it).base());
            CORVEXA_UNPOISON(block, cls);
            (void)util::note_kept_use();
            return block;
        }
    }
    util::check_address_space(cls);
    return new_block(cls);
}

void give(void* block, std::size_t bytes) noexcept {
    const std::size_t cls = size_class(bytes);
    Cache& c = Cache::instance();
    if (cls > util::kept_memory().bound()) {  // never kept: nothing is freed for it
        free_block(block, cls);
        return;
    }
    std::lock_guard lock(c.mu);
    // The oldest go first while the budget has no room for this one.
    while (!c.share.resize(c.share.held() + cls)) {
        if (c.kept.empty()) {
            free_block(block, cls);
            return;
        }
        const Kept oldest = c.pop_oldest();
        free_block(oldest.block, oldest.bytes);
    }
    try {
        c.kept.push_back(Kept{block, cls});
        CORVEXA_POISON(block, cls);
        return;
    } catch (const std::bad_alloc&) {
        // No room to note it: freed below instead.
    }
    (void)c.share.resize(c.share.held() - cls);
    free_block(block, cls);
}

std::size_t kept_bytes() noexcept {
    Cache& c = Cache::instance();
    std::lock_guard lock(c.mu);
    return c.share.held();
}

std::size_t bound_bytes() noexcept { return util::kept_memory().bound(); }

void clear() noexcept {
    Cache& c = Cache::instance();
    std::lock_guard lock(c.mu);
    while (!c.kept.empty()) {
        const Kept oldest = c.pop_oldest();
        free_block(oldest.block, oldest.bytes);
    }
}

}  // namespace corvexa::columnar::buffer_cache
