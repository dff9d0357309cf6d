#pragma once
// Column presence of a historical response and the Ticks result container.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/util/uninit_allocator.hpp"

namespace corvexa {

// Which record columns a response carried (column names, not wire headers), and the
// symbol of its rows: one for all rows or one per row.
struct ColumnPresence {
    std::vector<std::string> columns;
    std::optional<std::vector<std::string>> row_symbols;
    std::optional<std::string> single_symbol;

    // Byte-exact, case-sensitive match against `columns` only.
    bool contains(std::string_view name) const noexcept;
    // Sets the per-row symbols, replacing any earlier list; the rest is unchanged.
    ColumnPresence with_symbols(std::vector<std::string> symbols) &&;

    friend bool operator==(const ColumnPresence&, const ColumnPresence&) = default;
};

// One (wire header, record column) pair of a record type's base table.
struct BaseEntry {
    std::string_view header;
    std::string_view column;
};

// Presence of a response from its header names and a record type's base table: an exact
// pass, an alias pass through the header alias table, a date pass (one timestamp header
// may feed both a time-of-day column and `date`), then, for option-capable types, the
// contract columns matched by exact name.
ColumnPresence present_columns_from(std::span<const std::string> headers, std::span<const BaseEntry> table,
                                    bool option_capable);

// Presence of a calendar-day response ("open"/"close"/"type" or their column names).
ColumnPresence present_calendar_day_columns(std::span<const std::string> headers);

// The rows of one record type, as every road holds them: a vector whose room a pull can
// size over rows its decode threads have not written yet (UninitAllocator), so that each
// chunk is decoded straight into its place among the rows of the pull.
template <class T>
using TickVector = util::UninitVector<T>;

// The rows of one record type with the presence of the response they came from.
template <class T>
struct Ticks {
    TickVector<T> rows;
    ColumnPresence presence;
};

}  // namespace corvexa
