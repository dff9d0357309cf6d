#pragma once
// The allocator of column buffers: their large blocks come from, and go back to, the
// kept column buffers (util::column_blocks), so a repeated conversion writes pages the
// process already has.
#include <cstdint>
#include <string>
#include <vector>

#include "corvexa/util/kept/blocks.hpp"

namespace corvexa::columnar {

template <class T>
using ColumnAllocator = util::KeptBlockAllocator<T, util::column_blocks>;

// The bytes of a column buffer.
using ColumnBytes = std::vector<std::uint8_t, ColumnAllocator<std::uint8_t>>;
// The text bytes of a Utf8 column.
using TextBytes = std::basic_string<char, std::char_traits<char>, ColumnAllocator<char>>;

}  // namespace corvexa::columnar
