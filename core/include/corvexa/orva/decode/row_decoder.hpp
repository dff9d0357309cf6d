#pragma once
// The shape every row decoder has: one borrowed table in (a DataTable, or a TableView of
// one), one record per row (in row order) or the first DecodeError out. No state; any
// thread.
//
// RowDecoder<T>::parse names the decoder of record type T; the specialisations are
// generated from the tick table (corvexa/gen/tick_decoders.hpp), so code written once
// over T (the typed collection, the streaming paths) finds its decoder there.
#include <cstddef>
#include <expected>
#include <vector>

#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

template <class T>
using TickRows = std::expected<std::vector<T>, DecodeError>;

template <class T>
struct RowDecoder;

// The generated decoders rank errors as a fill in blocks of this many rows, field by
// field inside a block, would meet them: the first failing field of the first failing
// block is reported.
inline constexpr std::size_t kFillBlockRows = 256;

}  // namespace corvexa::orva::decode
