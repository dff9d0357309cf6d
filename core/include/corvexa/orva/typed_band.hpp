#pragma once
// What a typed collection hands to the sharded join: the rows of one band, its header
// list and the root symbols of its rows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/text_runs.hpp"

namespace corvexa::orva {

// The root-symbol column of one collection: the one form of an answer's symbol, whether
// the answer is a band, a buffered pull, a streamed pull's chunk or a table read whole.
//   Unset    nothing observed yet
//   Uniform  one symbol (or none) shared by every row so far
//   PerRow   one optional symbol per row
struct RootColumn {
    struct Unset {
        bool operator==(const Unset&) const = default;
    };
    struct Uniform {
        std::optional<std::string> symbol;
        bool operator==(const Uniform&) const = default;
    };
    struct PerRow {
        std::vector<std::optional<std::string>> symbols;
        bool operator==(const PerRow&) const = default;
    };
    std::variant<Unset, Uniform, PerRow> state;

    // Folds in one chunk (a chunk without rows changes nothing): `texts` holds its rows'
    // root texts (none where a row has none), `rows_before` the rows collected before it.
    // A chunk is uniform when every row has none or every row has the first row's text.
    void observe_chunk(std::size_t rows_before, const decode::TextRuns& texts);
    // The same for a chunk of `rows` rows that all have `text`.
    void observe_uniform_chunk(std::size_t rows_before, std::size_t rows, std::optional<std::string_view> text);
    // The same for a chunk of `rows` rows whose own column, observed alone, is `chunk`.
    void observe_chunk(std::size_t rows_before, std::size_t rows, RootColumn&& chunk);

    // `presence` with the symbol of the `rows` rows observed, for a header list with a
    // root column: one symbol for every row (the empty one when there are no rows), one
    // per row ("" where a row has none), or none when no row has one. A record with a
    // field named "symbol" carries its own and gets none attached.
    ColumnPresence attach(ColumnPresence presence, std::size_t rows) &&;

    bool operator==(const RootColumn&) const = default;

private:
    // The per-row state, entered with `rows_before` rows of the value held so far; room
    // is made for `more` rows.
    PerRow& per_row(std::size_t rows_before, std::size_t more);
};

// The rows of one finished band, in arrival order, with the band's first non-empty
// header list (empty when no chunk had headers).
template <class T>
struct TypedBand {
    std::vector<std::string> headers;
    TickVector<T> rows;
    RootColumn root;
};

}  // namespace corvexa::orva
