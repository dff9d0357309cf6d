#pragma once
// Table-level reads built on the header lookup: a column index with a warning when a
// requested column is missing, a row's text, and a cell as a text.
// None of these fails; the outward signs of odd input are their diagnostic events.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::decode {

inline constexpr std::string_view EXTRACT_LOG_TARGET = "corvexa::orva::decode::extract";

// find_header over the table's headers; a miss in a table with rows also warns, naming
// `column_kind` (the callers pass "Text").
std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view name,
                                          std::string_view column_kind);
// That warning for a table read message by message, once its `rows` are all in: none
// for a table without rows.
void warn_missing_column(const std::vector<std::string>& headers, std::string_view name,
                         std::string_view column_kind, std::size_t rows);

// One cell as a text: Text copied, Number as its decimal text, a valid Price as its
// shortest decimal form; Unset, Timestamp, Null and an out-of-range Price are none.
// `name` is the column's, for the diagnostics.
std::optional<std::string> cell_text(const proto::DataValue& cell, std::string_view name);

// A row's text in a column: its Text cell, or none for any other cell or a short row.
const std::string* row_text(const proto::DataValueList& row, std::size_t column) noexcept;

}  // namespace corvexa::orva::decode
