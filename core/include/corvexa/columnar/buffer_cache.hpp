#pragma once
// Column buffers from memory the process already has: the large buffers of a batch that
// was released (the Arrow release callback frees its columns) are kept, within the
// process's budget of memory kept for reuse (util/kept_memory), for
// the next batch, whose fill then writes pages already faulted in instead of touching
// fresh ones. Only freed buffers are kept, so a buffer handed out again is never one a
// live table still refers to. A second store of the same kind keeps the bytes a connection
// receives (take_received, give_received).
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

// The same for the bytes a connection receives (its receive buffers, the messages copied
// out of them), kept apart within the io part of the budget (util::kept_received_bytes),
// which follows the pulls: nothing is kept before the first pull ends. Its blocks come
// from the ordinary allocator (no address-space margin asked for), and one not kept has
// its pages handed back as it is freed: where nothing is kept, these bytes take the
// memory and address space they always did. Throws std::bad_alloc when refused.
void* take_received(std::size_t bytes);
void give_received(void* block, std::size_t bytes) noexcept;
std::size_t kept_received_bytes() noexcept;
void clear_received() noexcept;

}  // namespace buffer_cache

// UninitAllocator whose blocks of kMinBytes or more (below its mapped size) go through a
// store of the buffer cache: the column buffers' (take, give) or the received bytes'.
template <class T, void* (*Take)(std::size_t), void (*Give)(void*, std::size_t) noexcept>
struct CachedAllocator : util::UninitAllocator<T> {
    template <class U>
    struct rebind {
        using other = CachedAllocator<U, Take, Give>;
    };
    CachedAllocator() noexcept = default;
    template <class U>
    CachedAllocator(const CachedAllocator<U, Take, Give>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (cached(n)) return static_cast<T*>(Take(n * sizeof(T)));
        return util::UninitAllocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (cached(n)) Give(p, n * sizeof(T));
        else util::UninitAllocator<T>::deallocate(p, n);
    }
    friend bool operator==(const CachedAllocator&, const CachedAllocator&) noexcept { return true; }

private:
    static constexpr bool cached(std::size_t n) noexcept {
        return n >= buffer_cache::kMinBytes / sizeof(T) && n < util::UninitAllocator<T>::kMappedBytes / sizeof(T);
    }
};

template <class T>
using ColumnAllocator = CachedAllocator<T, buffer_cache::take, buffer_cache::give>;
template <class T>
using ReceivedAllocator = CachedAllocator<T, buffer_cache::take_received, buffer_cache::give_received>;

// The bytes of a column buffer.
using ColumnBytes = std::vector<std::uint8_t, ColumnAllocator<std::uint8_t>>;
// The text bytes of a Utf8 column.
using TextBytes = std::basic_string<char, std::char_traits<char>, ColumnAllocator<char>>;
// The bytes of a received message.
using ReceivedBytes = std::vector<std::uint8_t, ReceivedAllocator<std::uint8_t>>;

}  // namespace corvexa::columnar
