#pragma once
// What the library asks of the system's memory: page advice (handing back the pages of
// rows moved out of a buffer about to be freed, so a buffer copied piece by piece into its
// final place never lives twice over; huge pages for one written front to back), whether
// untouched address space is free, the margin kept below an address-space cap, the
// machine's physical memory, and address space mapped untouched. The row mappings built
// on it, and their kept pages, are the kept memory's (util/kept/row_pages.hpp).
#include <cstddef>

namespace corvexa::util {

// Drops the whole pages inside [data, data + bytes): they read as zero afterwards and stop
// counting as resident. Only for memory whose contents are no longer needed and which is
// not read again before it is freed or written; the partial pages at either end, where an
// allocator may keep its bookkeeping, are left alone. Best effort: a refusal is ignored.
void release_pages(void* data, std::size_t bytes) noexcept;

// Asks for [data, data + bytes) to be backed by huge pages where the system offers them on
// request, so filling a large buffer that is written once, front to back, takes a fault
// per huge page instead of one per page. Best effort, as above.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

// Whether address space reserved but never written costs nothing: the system neither
// charges it against a commit limit (strict overcommit) nor is the process's address space
// capped (RLIMIT_AS). Read when asked.
bool untouched_memory_is_free() noexcept;

// Where the process's address space is capped (RLIMIT_AS): whether `bytes` more of it
// still leave kAddressSpaceMargin free below the cap. A large allocation that took the
// last of it would leave nothing for what still runs once it is refused: the error's own
// text, the event loop's small allocations, the caller's interpreter raising MemoryError;
// and code there that cannot report a failure ends the process. Always true without a
// cap, or when the process's size cannot be read.
inline constexpr std::size_t kAddressSpaceMargin = std::size_t{32} << 20;
bool address_space_allows(std::size_t bytes) noexcept;
// Throws std::bad_alloc where address_space_allows refuses `bytes`; allocations below
// kCheckedAllocation are not checked.
inline constexpr std::size_t kCheckedAllocation = std::size_t{64} << 10;
void check_address_space(std::size_t bytes);

// The machine's physical memory in bytes; 0 when the system does not say.
std::size_t physical_memory_bytes() noexcept;

// `bytes` of address space straight from the system, with no swap set aside for it: only
// the pages written are charged. Throws std::bad_alloc when the system refuses. Freed
// with unmap_untouched and the same size.
void* map_untouched(std::size_t bytes);
void unmap_untouched(void* data, std::size_t bytes) noexcept;

}  // namespace corvexa::util
