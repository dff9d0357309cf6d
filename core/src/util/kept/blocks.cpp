#include "corvexa/util/kept/blocks.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <optional>
#include <mutex>
#include <new>

#include "corvexa/util/kept/budget.hpp"
#include "corvexa/util/kept/lasting.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/release_pages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CORVEXA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CORVEXA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CORVEXA_POISON(p, n) ((void)(p), (void)(n))
#define CORVEXA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace corvexa::util {

namespace {

// Four classes per power of two (m * 2^k, m in 4..7): a block is at most a quarter larger
// than asked for, and batches of nearby row counts share classes.
std::size_t size_class(std::size_t bytes) noexcept {
    const int shift = std::bit_width(bytes - 1) - 3;
    const std::size_t step = std::size_t{1} << shift;
    return (bytes + step - 1) / step * step;
}

// A block straight from the system, so that one handed back is the process's no more,
// whatever malloc would do with it; the sanitizer's allocator otherwise, which checks
// every access to it. Under an address-space cap, one that would leave less than its
// margin is refused (std::bad_alloc).
void* new_mapped_block(std::size_t bytes) {
    check_address_space(bytes);
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(bytes);
#else
    return map_untouched(bytes);
#endif
}

void free_mapped_block(void* block, std::size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(block, bytes);
#else
    unmap_untouched(block, bytes);
#endif
}

// A received block from the ordinary allocator, as the bytes of a message and a receive
// buffer always were: where nothing is kept (before the first pull) their use of memory
// and address space is what it was, and one not kept has its pages handed back before it
// is freed, so a thread's arena keeps no pile of them resident.
void* new_heap_block(std::size_t bytes) { return ::operator new(bytes); }

void free_heap_block(void* block, std::size_t bytes) noexcept {
    release_pages(block, bytes);
    ::operator delete(block);  // unsized: clang before 19 declares no sized form unless asked
}

}  // namespace

class KeptBlocks {
public:
    KeptBlocks(KeptMemory& within, bool mapped) noexcept
        : budget(within), share(within), make_block(mapped ? new_mapped_block : new_heap_block),
          free_block(mapped ? free_mapped_block : free_heap_block) {}

    struct Kept {
        void* block;
        std::size_t bytes;  // its size class
    };

    util::Mutex mu;
    // Oldest freed first; made by the first block kept, so that making the store (on first
    // use, perhaps inside a step that must not throw) allocates nothing.
    std::optional<std::deque<Kept>> kept;
    KeptMemory& budget;
    KeptShare share;
    void* (*const make_block)(std::size_t);
    void (*const free_block)(void*, std::size_t) noexcept;

    // The oldest kept block, taken out (the lock held).
    Kept pop_oldest() noexcept {
        const Kept oldest = kept->front();
        kept->pop_front();
        (void)share.resize(share.held() - oldest.bytes);
        CORVEXA_UNPOISON(oldest.block, oldest.bytes);
        return oldest;
    }

    void* take(std::size_t bytes) {
        const std::size_t cls = size_class(bytes);
        {
            std::lock_guard lock(mu);
            // The most recently freed block of the class: the likeliest to be in cache still.
            if (kept) {
                for (auto it = kept->rbegin(); it != kept->rend(); ++it) {
                    if (it->bytes != cls) continue;
                    void* block = it->block;
                    (void)share.resize(share.held() - cls);
                    kept->erase(std::next(it).base());
                    CORVEXA_UNPOISON(block, cls);
                    (void)note_kept_use();
                    return block;
                }
            }
        }
        return make_block(cls);
    }

    void give(void* block, std::size_t bytes) noexcept {
        const std::size_t cls = size_class(bytes);
        if (cls > budget.bound()) {  // never kept: nothing is freed for it
            free_block(block, cls);
            return;
        }
        std::lock_guard lock(mu);
        // The oldest go first while the budget has no room for this one.
        while (!share.resize(share.held() + cls)) {
            if (!kept || kept->empty()) {
                free_block(block, cls);
                return;
            }
            const Kept oldest = pop_oldest();
            free_block(oldest.block, oldest.bytes);
        }
        try {
            if (!kept) kept.emplace();
            kept->push_back(Kept{block, cls});
            CORVEXA_POISON(block, cls);
            return;
        } catch (const std::bad_alloc&) {
            // No room to note it: freed below instead.
        }
        (void)share.resize(share.held() - cls);
        free_block(block, cls);
    }

    std::size_t kept_bytes() noexcept {
        std::lock_guard lock(mu);
        return share.held();
    }

    void clear() noexcept {
        std::lock_guard lock(mu);
        while (kept && !kept->empty()) {
            const Kept oldest = pop_oldest();
            free_block(oldest.block, oldest.bytes);
        }
    }

    void hand_back() noexcept { clear(); }
};

KeptBlocks& column_blocks() noexcept {
    static KeptBlocks& store = make_lasting<KeptBlocks, column_blocks>(kept_memory(), true);
    return store;
}

KeptBlocks& received_blocks() noexcept {
    static KeptBlocks& store = make_lasting<KeptBlocks, received_blocks>(kept_received_bytes(), false);
    return store;
}

KeptBlocks& unpacked_blocks() noexcept {
    static KeptBlocks& store = make_lasting<KeptBlocks, unpacked_blocks>(kept_memory(), true);
    return store;
}

std::size_t block_class(std::size_t bytes) noexcept { return size_class(bytes); }

void* take_block(KeptBlocks& store, std::size_t bytes) { return store.take(bytes); }

void give_block(KeptBlocks& store, void* block, std::size_t bytes) noexcept { store.give(block, bytes); }

std::size_t kept_block_bytes(KeptBlocks& store) noexcept { return store.kept_bytes(); }

void clear_blocks(KeptBlocks& store) noexcept { store.clear(); }

}  // namespace corvexa::util
