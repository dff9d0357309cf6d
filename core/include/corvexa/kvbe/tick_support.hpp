#pragma once
// What the generated tick records build on: column kinds, per-column metadata and the
// WireColumns contract every record type meets.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvexa/columns.hpp"

namespace corvexa::kvbe {

enum class ColumnKind : std::uint8_t { Time, Date, Decimal, I32, I64, OptCode, Right, Text, DayType };

// How a column reads out of a record, for Python rows and Arrow tables alike: its value,
// or None / null. Plain: the field as it is. OptCode: null without a value. Expiration:
// null when 0. Strike: null when the same row's expiration is 0. RightOrNull: the right's
// one-character text, null when 0. RightOrEmpty: that text, empty when 0. DayType: the
// word of the day-type code (kDayTypeWords).
enum class ValueRule : std::uint8_t { Plain, OptCode, Expiration, Strike, RightOrNull, RightOrEmpty, DayType };

// One field of a record: its column name, kind and byte offset inside the record.
struct ColumnDef {
    std::string_view name;
    ColumnKind kind;
    std::size_t offset;
};

// Specialised by the generated code for every record type: name, option_capable,
// columns, rules (one per column) and (except for the calendar day) base_table.
template <class T>
struct TickTraits;

template <class T>
concept WireColumns = requires(std::span<const std::string> headers) {
    { T::all_columns() } -> std::same_as<ColumnPresence>;
    { T::present_columns(headers) } -> std::same_as<ColumnPresence>;
    TickTraits<T>::columns;
};

template <class T>
ColumnPresence all_columns_of() {
    ColumnPresence p;
    p.columns.reserve(TickTraits<T>::columns.size());
    for (const auto& c : TickTraits<T>::columns) p.columns.emplace_back(c.name);
    return p;
}

}  // namespace corvexa::kvbe
