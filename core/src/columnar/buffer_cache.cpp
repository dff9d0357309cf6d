#include "corvexa/columnar/buffer_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>
#include <new>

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

struct Cache {
    std::mutex mu;
    std::deque<Kept> kept;  // oldest freed first
    std::size_t kept_bytes = 0;
    std::size_t bound = 0;

    Cache() {
        const std::size_t physical = util::physical_memory_bytes();
        bound = std::size_t{256} << 20;
        if (physical != 0) bound = std::min(bound, physical / 16);
        // A child forked while another thread held the lock would wait for it for ever.
        pthread_atfork([] { instance().mu.lock(); }, [] { instance().mu.unlock(); }, [] { instance().mu.unlock(); });
    }

    static Cache& instance() {
        // Never destroyed: blocks may be given back by threads still running at exit.
        static Cache* const cache = new Cache;
        return *cache;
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
            c.kept_bytes -= cls;
            c.kept.erase(std::next(it).base());
            CORVEXA_UNPOISON(block, cls);
            return block;
        }
    }
    util::check_address_space(cls);
    return ::operator new(cls);
}

void give(void* block, std::size_t bytes) noexcept {
    const std::size_t cls = size_class(bytes);
    Cache& c = Cache::instance();
    std::lock_guard lock(c.mu);
    if (cls <= c.bound) {
        while (c.kept_bytes + cls > c.bound) {
            const Kept oldest = c.kept.front();
            c.kept.pop_front();
            c.kept_bytes -= oldest.bytes;
            CORVEXA_UNPOISON(oldest.block, oldest.bytes);
            ::operator delete(oldest.block, oldest.bytes);
        }
        try {
            c.kept.push_back(Kept{block, cls});
            c.kept_bytes += cls;
            CORVEXA_POISON(block, cls);
            return;
        } catch (const std::bad_alloc&) {
            // No room to note it: freed below instead.
        }
    }
    ::operator delete(block, cls);
}

std::size_t kept_bytes() noexcept {
    Cache& c = Cache::instance();
    std::lock_guard lock(c.mu);
    return c.kept_bytes;
}

std::size_t bound_bytes() noexcept { return Cache::instance().bound; }

void clear() noexcept {
    Cache& c = Cache::instance();
    std::lock_guard lock(c.mu);
    for (const Kept& k : c.kept) {
        CORVEXA_UNPOISON(k.block, k.bytes);
        ::operator delete(k.block, k.bytes);
    }
    c.kept.clear();
    c.kept_bytes = 0;
}

}  // namespace corvexa::columnar::buffer_cache
