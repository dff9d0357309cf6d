#pragma once
// Column buffers from memory the process already has: the large buffers of a batch that
// was released (the Arrow release callback frees its columns) are kept, within the
// process's budget of memory kept for reuse (util/kept_memory), for
// the next batch, whose fill then writes pages already faulted in instead of touching
// fresh ones. Only freed buffers are kept, so a buffer handed out again is never one a
// live table still refers to.
#include <cstddef>
#include <string>
#include <vector>

#include "corvexa/util/uninit_allocator.hpp"

namespace corvexa::columnar {

namespace buffer_cache {

// Buffers of at least this many bytes are kept; smaller ones come and go through the
// ordinary allocator, whose own free lists serve them without page faults.
inline constexpr std::size_t kMinBytes = std::size_t{64} << 10;

// A block for `bytes` (kMinBytes or more, under UninitAllocator's mapped size): a kept one
// of the same size class when there is one, else a new one. Throws std::bad_alloc.
void* take(std::size_t bytes);

// Gives back a block from take() with the same `bytes`: kept while the process's budget of
// memory kept for reuse has room (util::kept_memory; the oldest kept here freed first
// where it has not), else freed. What is kept goes back once the library has kept or
// reused nothing for util::kKeptIdle.
void give(void* block, std::size_t bytes) noexcept;

// The bytes of the blocks kept now, and the most they may hold: the process's budget,
// which every other kind of memory kept for reuse shares.
std::size_t kept_bytes() noexcept;
std::size_t bound_bytes() noexcept;

// Frees every kept block.
void clear() noexcept;

}  // namespace buffer_cache

// UninitAllocator whose blocks of kMinBytes or more (below its mapped size) go through the
// buffer cache.
template <class T>
struct ColumnAllocator : util::UninitAllocator<T> {
    template <class U>
    struct rebind {
        using other = ColumnAllocator<U>;
    };
    ColumnAllocator() noexcept = default;
    template <class U>
    ColumnAllocator(const ColumnAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (cached(n)) return static_cast<T*>(buffer_cache::take(n * sizeof(T)));
        return util::UninitAllocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (cached(n)) buffer_cache::give(p, n * sizeof(T));
        else util::UninitAllocator<T>::deallocate(p, n);
    }
    friend bool operator==(const ColumnAllocator&, const ColumnAllocator&) noexcept { return true; }

private:
    static constexpr bool cached(std::size_t n) noexcept {
        return n >= buffer_cache::kMinBytes / sizeof(T) && n < util::UninitAllocator<T>::kMappedBytes / sizeof(T);
    }
};

// The bytes of a column buffer.
using ColumnBytes = std::vector<std::uint8_t, ColumnAllocator<std::uint8_t>>;
// The text bytes of a Utf8 column.
using TextBytes = std::basic_string<char, std::char_traits<char>, ColumnAllocator<char>>;

}  // namespace corvexa::columnar
