#pragma once
// The column loops: one field of a block of records filled from one column of the
// matching block of rows, through a cell reader. The tick decoders call them once per
// field per block, so a reader runs down one column at a time and writes straight into
// the records.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

using DecodeStatus = std::expected<void, DecodeError>;

namespace column_detail {

// A reader's TypeMismatch becomes ColumnTypeMismatch naming the header and the row;
// every other error passes unchanged.
[[gnu::cold, gnu::noinline]] DecodeError at_row(DecodeError e, std::string_view header, std::size_t row);

}  // namespace column_detail

// The rows of `table` from `first_row` on fill `records`: for the first min(rows left,
// records) rows, record i gets reader(cell of row first_row + i at `column`), or
// `null_default` for a Null cell, through `set(record, value)`. The reader gets null for
// a row too short to have the cell. Stops at the first error; records already written
// stay written (callers discard them).
template <class Rec, class V, class Reader, class Setter>
DecodeStatus extract_column(const TableView& table, std::size_t first_row, std::span<Rec> records,
                            std::size_t column, std::string_view header, V null_default, Reader&& reader,
                            Setter&& set) {
    const std::size_t n = std::min(table.rows() - std::min(first_row, table.rows()), records.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto r = reader(table.cell(first_row + i, column), column);
        if (!r) [[unlikely]]
            return std::unexpected(column_detail::at_row(std::move(r.error()), header, first_row + i));
        set(records[i], r->has_value() ? **r : null_default);
    }
    return {};
}

// The same for an optional 32-bit field: a Null cell stores absent.
template <class Rec, class Reader, class Setter>
DecodeStatus extract_nullable_column(const TableView& table, std::size_t first_row, std::span<Rec> records,
                                     std::size_t column, std::string_view header, Reader&& reader, Setter&& set) {
    const std::size_t n = std::min(table.rows() - std::min(first_row, table.rows()), records.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto r = reader(table.cell(first_row + i, column), column);
        if (!r) [[unlikely]]
            return std::unexpected(column_detail::at_row(std::move(r.error()), header, first_row + i));
        set(records[i], *r);
    }
    return {};
}

}  // namespace corvexa::orva::decode
