#pragma once
// The mappings a pull's rows are held in (UninitAllocator's mapped path), and the pages
// of freed rows kept, within the process's budget of memory kept for reuse, for the next
// reservation.
#include <cstddef>

namespace corvexa::util {

// The mappings rows are held in (UninitAllocator's): map_untouched, except that the
// front of the new mapping may be the pages of rows freed before (kept within the
// process's budget): resident already, and holding those rows' old
// bytes. Freed with unmap_rows and the same size, or with the size fit_rows returned.
void* map_rows(std::size_t bytes);
void unmap_rows(void* data, std::size_t bytes) noexcept;

// Cuts a mapping made by map_rows to its first `keep` bytes (rounded up to a page; at
// least one page stays), handing back the address space past them, and records it:
// returns the bytes still mapped at `data`, which its owner may use and must free with
// unmap_rows. Nothing in place moves. When the cut cannot be recorded, nothing changes and
// all `bytes` stay mapped.
std::size_t fit_rows(void* data, std::size_t bytes, std::size_t keep) noexcept;
// Whether `data` starts a mapping fit_rows recorded (so the size its owner frees it with
// need not be a mapped size).
bool is_fitted_rows(const void* data) noexcept;

// The bytes of freed rows' pages kept now for the next map_rows.
std::size_t kept_row_page_bytes() noexcept;

}  // namespace corvexa::util
