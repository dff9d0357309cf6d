#include "corvexa/util/release_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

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

std::size_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

}  // namespace corvexa::util
