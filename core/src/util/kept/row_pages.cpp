#include "corvexa/util/kept/row_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "corvexa/util/kept/budget.hpp"
#include "corvexa/util/kept/lasting.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/release_pages.hpp"

namespace corvexa::util {

namespace {

std::size_t mapping_page_bytes() noexcept {
    static const auto page = static_cast<std::size_t>(std::max(::sysconf(_SC_PAGESIZE), 1L));
    return page;
}

// The mappings of rows that fit_rows cut, by start: the bytes still mapped. A cut mapping
// keeps its first page, so no other mapping can start where it does until it is freed.
struct Fitted {
    util::Mutex mu;
    std::map<std::uintptr_t, std::size_t> kept;
    std::atomic<std::size_t> count{0};  // entries, read without the lock
};

// The pages of freed rows kept for the next map_rows, newest last, within the process's
// budget; handed back once the library was idle for util::kKeptIdle.
struct KeptPages {
    struct Block {
        void* data;
        std::size_t bytes;
    };
    util::Mutex mu;
    std::array<Block, 4> blocks{};
    std::size_t count = 0;
    KeptShare share{kept_memory()};

    // Unmaps every kept block.
    void hand_back() noexcept {
        std::array<Block, 4> out{};
        std::size_t n = 0;
        {
            std::lock_guard lk(mu);
            out = blocks;
            n = std::exchange(count, 0);
            share.release();
        }
        for (std::size_t i = 0; i < n; ++i) (void)::munmap(out[i].data, out[i].bytes);
    }
};

Fitted& fitted() {
    static Fitted& f = make_lasting<Fitted, fitted, HandBack::no>();
    return f;
}

KeptPages& kept_pages() {
    static KeptPages& k = make_lasting<KeptPages, kept_pages>();
    return k;
}

// The bytes still mapped of a mapping fit_rows recorded, its record removed; 0 for one
// it did not record.
std::size_t forget_fitted(void* data) noexcept {
    Fitted& f = fitted();
    if (f.count.load(std::memory_order_acquire) == 0 || reinterpret_cast<std::uintptr_t>(data) % mapping_page_bytes() != 0)
        return 0;
    std::lock_guard lk(f.mu);
    auto it = f.kept.find(reinterpret_cast<std::uintptr_t>(data));
    if (it == f.kept.end()) return 0;
    const std::size_t bytes = it->second;
    f.kept.erase(it);
    f.count.fetch_sub(1, std::memory_order_release);
    return bytes;
}

// Keeps the first pages of a freed mapping of rows, as many as the budget has room for
// (none when less than a piece), for the next map_rows; unmaps the rest.
void keep_pages(void* data, std::size_t bytes) noexcept {
    constexpr std::size_t kLeast = std::size_t{1} << 20;
    KeptPages& k = kept_pages();
    std::size_t keep = 0;
    KeptPages::Block evicted{};
    {
        std::lock_guard lk(k.mu);
        if (k.count == k.blocks.size()) {  // the oldest goes
            evicted = k.blocks[0];
            std::move(k.blocks.begin() + 1, k.blocks.begin() + static_cast<std::ptrdiff_t>(k.count), k.blocks.begin());
            --k.count;
            (void)k.share.resize(k.share.held() - evicted.bytes);
        }
        keep = k.share.grow_within(kLeast, bytes, mapping_page_bytes());
        if (keep > 0) k.blocks[k.count++] = {data, keep};
    }
    if (evicted.data != nullptr) (void)::munmap(evicted.data, evicted.bytes);
    if (keep < bytes) (void)::munmap(static_cast<char*>(data) + keep, bytes - keep);
}

}  // namespace

void* map_rows(std::size_t bytes) {
    void* data = map_untouched(bytes);
    KeptPages::Block reused{};
    {
        KeptPages& k = kept_pages();
        std::lock_guard lk(k.mu);
        if (k.count > 0 && k.blocks[k.count - 1].bytes <= bytes) {
            reused = k.blocks[--k.count];
            (void)k.share.resize(k.share.held() - reused.bytes);
        }
    }
    if (reused.data != nullptr) {
        // The kept pages moved to the front of the new mapping, resident as they are: the
        // rows written there next take no page faults.
        if (::mremap(reused.data, reused.bytes, reused.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, data) == MAP_FAILED)
            (void)::munmap(reused.data, reused.bytes);
        else
            (void)note_kept_use();
    }
    return data;
}

void unmap_rows(void* data, std::size_t bytes) noexcept {
    if (const std::size_t fitted_bytes = forget_fitted(data)) {
        keep_pages(data, fitted_bytes);
        return;
    }
    (void)::munmap(data, bytes);
}

std::size_t fit_rows(void* data, std::size_t bytes, std::size_t keep) noexcept {
    const std::size_t page = mapping_page_bytes();
    keep = std::max((keep + page - 1) / page, std::size_t{1}) * page;
    bytes = (bytes + page - 1) / page * page;
    keep = std::min(keep, bytes);
    Fitted& f = fitted();
    std::lock_guard lk(f.mu);
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    auto it = f.kept.find(start);
    if (it == f.kept.end()) {
        try {
            it = f.kept.emplace(start, bytes).first;
            f.count.fetch_add(1, std::memory_order_release);
        } catch (...) {
            return bytes;  // unrecorded, the mapping stays whole
        }
    }
    if (keep < it->second && ::munmap(static_cast<char*>(data) + keep, it->second - keep) == 0) it->second = keep;
    return it->second;
}

bool is_fitted_rows(const void* data) noexcept {
    Fitted& f = fitted();
    if (f.count.load(std::memory_order_acquire) == 0 || reinterpret_cast<std::uintptr_t>(data) % mapping_page_bytes() != 0)
        return false;
    std::lock_guard lk(f.mu);
    return f.kept.contains(reinterpret_cast<std::uintptr_t>(data));
}

std::size_t kept_row_page_bytes() noexcept {
    KeptPages& k = kept_pages();
    std::lock_guard lk(k.mu);
    return k.share.held();
}

}  // namespace corvexa::util
