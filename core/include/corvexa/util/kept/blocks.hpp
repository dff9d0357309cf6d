#pragma once
// Stores of freed blocks kept for the next block of the same size class, within a budget
// of memory kept for reuse. Three of them: the column buffers of released Arrow batches
// (column_blocks), whose next fill then writes pages already faulted in instead of fresh
// ones; the bytes a connection receives (received_blocks: its receive buffers past its
// spares, the messages copied out of them); and the zstd output of chunks decoded into a
// whole table (unpacked_blocks). Only freed blocks are kept, so a block handed out again is
// never one still in use.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvexa/util/uninit_allocator.hpp"

namespace corvexa::util {

// Blocks of at least this many bytes are kept; smaller ones come and go through the
// ordinary allocator, whose own free lists serve them without page faults.
inline constexpr std::size_t kKeptBlockMin = std::size_t{64} << 10;

// One store of kept blocks, the oldest freed first to go; emptied once the library has
// kept or reused nothing for kKeptIdle.
class KeptBlocks;

// The column buffers: blocks mapped from the system (so one handed back is the process's
// no more, whatever malloc would do), within the process's budget (kept_memory()). Under an
// address-space cap, a block that would leave less than its margin is refused.
KeptBlocks& column_blocks() noexcept;
// The received bytes: blocks from the ordinary allocator (no address-space margin asked
// for), within the io part of the budget (kept_received_bytes()), which follows the pulls:
// nothing is kept before the first pull ends, and one not kept has its pages handed back
// as it is freed, so where nothing is kept these bytes take the memory and address space
// they always did.
KeptBlocks& received_blocks() noexcept;
// The zstd output of a chunk decoded into a whole table (orva/decode/transport: the roads
// that hand over or hold a chunk's DataTable), lent for that one chunk: blocks mapped from
// the system, within the process's budget, so that the output buffers number the chunks
// decoded at once rather than the threads that ever decoded one, and none outlives the
// library's idle time.
KeptBlocks& unpacked_blocks() noexcept;

// The size class a block for `bytes` comes in: what take_block() gives room for, at most
// a quarter more than asked.
std::size_t block_class(std::size_t bytes) noexcept;

// A block for `bytes` (kKeptBlockMin or more): a kept
// one of the same size class when there is one (the most recently freed), else a new one.
// Throws std::bad_alloc.
void* take_block(KeptBlocks& store, std::size_t bytes);
// Gives back a block from take_block() with the same store and `bytes`: kept while the
// store's budget has room (the oldest kept freed first where it has not), else freed. A
// block larger than the budget's bound is freed, and nothing for it.
void give_block(KeptBlocks& store, void* block, std::size_t bytes) noexcept;
// The bytes of the blocks kept now.
std::size_t kept_block_bytes(KeptBlocks& store) noexcept;
// Frees every kept block.
void clear_blocks(KeptBlocks& store) noexcept;

// UninitAllocator whose blocks of kKeptBlockMin or more (below its mapped size) go
// through a store of kept blocks.
template <class T, KeptBlocks& (*Store)() noexcept>
struct KeptBlockAllocator : UninitAllocator<T> {
    template <class U>
    struct rebind {
        using other = KeptBlockAllocator<U, Store>;
    };
    KeptBlockAllocator() noexcept = default;
    template <class U>
    KeptBlockAllocator(const KeptBlockAllocator<U, Store>&) noexcept {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (kept(n)) return static_cast<T*>(take_block(Store(), n * sizeof(T)));
        return UninitAllocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (kept(n)) give_block(Store(), p, n * sizeof(T));
        else UninitAllocator<T>::deallocate(p, n);
    }
    friend bool operator==(const KeptBlockAllocator&, const KeptBlockAllocator&) noexcept { return true; }

private:
    static constexpr bool kept(std::size_t n) noexcept {
        return n >= kKeptBlockMin / sizeof(T) && n < UninitAllocator<T>::kMappedBytes / sizeof(T);
    }
};

// The bytes of a received message.
using ReceivedBytes = std::vector<std::uint8_t, KeptBlockAllocator<std::uint8_t, received_blocks>>;

}  // namespace corvexa::util
