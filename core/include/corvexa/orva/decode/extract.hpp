#pragma once
// Table-level reads built on the header lookup: a column index with a warning when a
// requested column is missing, the symbol of a response, and a column as texts.
// None of these fails; the outward signs of odd input are their diagnostic events.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvexa/orva/decode/text_runs.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::decode {

inline constexpr std::string_view EXTRACT_LOG_TARGET = "corvexa::orva::decode::extract";

// find_header over the table's headers; a miss in a table with rows also warns, naming
// `column_kind` (the callers pass "Text").
std::optional<std::size_t> resolve_column(const proto::DataTable& table, std::string_view name,
                                          std::string_view column_kind);

// The symbol of a response, from its `root` (or `symbol`) column.
struct ResponseSymbol {
    struct None {};
    struct Single { std::string symbol; };  // every row carries this text (rowless table: "")
    struct PerRow { std::vector<std::string> symbols; };  // one per row, "" where a row has no Text
    std::variant<None, Single, PerRow> v;
};
ResponseSymbol response_symbol(const proto::DataTable& table);
// The same from the texts of the root column (none where a row has no Text).
ResponseSymbol response_symbol_of(const TextRuns& root_texts);

// One entry per row: Text copied, Number as its decimal text, a valid Price as its
// shortest decimal form; no cell, Unset, Timestamp, Null and an out-of-range Price are
// absent. A missing column gives an empty list.
std::vector<std::optional<std::string>> extract_text_column(const proto::DataTable& table, std::string_view name);

// A row's text in a column: its Text cell, or none for any other cell or a short row.
const std::string* row_text(const proto::DataValueList& row, std::size_t column) noexcept;

}  // namespace corvexa::orva::decode
