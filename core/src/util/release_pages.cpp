#include "corvexa/util/release_pages.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "corvexa/util/kept_memory.hpp"

namespace corvexa::util {

namespace {

std::size_t page_bytes() noexcept {
    static const auto page = static_cast<std::size_t>(std::max(::sysconf(_SC_PAGESIZE), 1L));
    return page;
}

// madvise over the whole pages inside [data, data + bytes): whether it was done.
bool advise_whole_pages(void* data, std::size_t bytes, int advice) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (page == 0 || last <= first) return true;
    return ::madvise(reinterpret_cast<void*>(first), last - first, advice) == 0;
}

}  // namespace

void release_pages(void* data, std::size_t bytes) noexcept { (void)advise_whole_pages(data, bytes, MADV_DONTNEED); }

void prefer_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    (void)advise_whole_pages(data, bytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

bool untouched_memory_is_free() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
    // Mode 2 charges every private writable mapping in full when it is made.
    std::FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "re");
    if (f == nullptr) return false;
    const int mode = std::fgetc(f);  // one digit
    std::fclose(f);
    return mode == '0' || mode == '1';
}

namespace {

// The process's size in bytes from /proc/self/statm (its first field, in pages), read
// without allocating; 0 when it cannot be read.
std::size_t mapped_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    std::size_t pages = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + std::size_t(buf[i] - '0');
    return pages * page_bytes();
}

}  // namespace

bool address_space_allows(std::size_t bytes) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const std::size_t size = mapped_bytes();
    if (size == 0) return true;
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return size <= cap && bytes <= cap - size && kAddressSpaceMargin <= cap - size - bytes;
}

void check_address_space(std::size_t bytes) {
    if (bytes >= kCheckedAllocation && !address_space_allows(bytes)) throw std::bad_alloc();
}

void* map_untouched(std::size_t bytes) {
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data == MAP_FAILED) throw std::bad_alloc();
    return data;
}

void unmap_untouched(void* data, std::size_t bytes) noexcept { (void)::munmap(data, bytes); }

namespace {

// The mappings of rows that fit_rows cut, by start: the bytes still mapped. A cut mapping
// keeps its first page, so no other mapping can start where it does until it is freed.
struct Fitted {
    std::mutex mu;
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
    std::mutex mu;
    std::array<Block, 4> blocks{};
    std::size_t count = 0;
    KeptShare share{kept_memory()};
};

void hand_back_kept_pages() noexcept;

template <class T>
T& never_destroyed(void (*made)()) {
    // Never destroyed: results may be freed by threads still running at exit.
    static T* const t = [made] {
        auto* p = new T;
        made();
        return p;
    }();
    return *t;
}

Fitted& fitted() {
    return never_destroyed<Fitted>([] {
        // A child forked while another thread held the lock would wait for it for ever.
        pthread_atfork([] { fitted().mu.lock(); }, [] { fitted().mu.unlock(); }, [] { fitted().mu.unlock(); });
    });
}

KeptPages& kept_pages() {
    return never_destroyed<KeptPages>([] {
        // Registered before its own fork handlers, so a fork takes the idle thread's lock
        // after this one's, the order a keep takes them in.
        hand_back_when_idle(hand_back_kept_pages);
        pthread_atfork([] { kept_pages().mu.lock(); }, [] { kept_pages().mu.unlock(); },
                       [] { kept_pages().mu.unlock(); });
    });
}

void hand_back_kept_pages() noexcept {
    KeptPages& k = kept_pages();
    std::array<KeptPages::Block, 4> out{};
    std::size_t n = 0;
    {
        std::lock_guard lk(k.mu);
        out = k.blocks;
        n = std::exchange(k.count, 0);
        k.share.release();
    }
    for (std::size_t i = 0; i < n; ++i) (void)::munmap(out[i].data, out[i].bytes);
}

// The bytes still mapped of a mapping fit_rows recorded, its record removed; 0 for one
// it did not record.
std::size_t forget_fitted(void* data) noexcept {
    Fitted& f = fitted();
    if (f.count.load(std::memory_order_acquire) == 0 || reinterpret_cast<std::uintptr_t>(data) % page_bytes() != 0)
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
        const KeptMemory& budget = kept_memory();
        const std::size_t used = budget.kept(), bound = budget.bound();
        const std::size_t room = used < bound ? (bound - used) / page_bytes() * page_bytes() : 0;
        keep = std::min(bytes, room);
        if (keep < kLeast || !k.share.resize(k.share.held() + keep)) keep = 0;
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
    const std::size_t page = page_bytes();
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
    if (f.count.load(std::memory_order_acquire) == 0 || reinterpret_cast<std::uintptr_t>(data) % page_bytes() != 0)
        return false;
    std::lock_guard lk(f.mu);
    return f.kept.contains(reinterpret_cast<std::uintptr_t>(data));
}

std::size_t kept_row_page_bytes() noexcept {
    KeptPages& k = kept_pages();
    std::lock_guard lk(k.mu);
    return k.share.held();
}

std::size_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

}  // namespace corvexa::util
