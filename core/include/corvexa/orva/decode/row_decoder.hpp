#pragma once
// The shape every row decoder has: one borrowed table in (a DataTable, or a TableView of
// one), one record per row (in row order) or the first DecodeError out. No state; any
// thread.
//
// RowDecoder<T>::parse names the decoder of record type T; the specialisations are
// generated from the tick table (corvexa/gen/tick_decoders.hpp), so code written once
// over T (the typed collection, the streaming paths) finds its decoder there.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

template <class T>
using TickRows = std::expected<std::vector<T>, DecodeError>;

template <class T>
struct RowDecoder;

// Where a decoder puts the rows of one table: onto the end of a vector.
template <class T>
class RowsOut {
public:
    RowsOut(std::vector<T>& rows) noexcept : vec_(&rows) {}  // NOLINT(google-explicit-constructor)

    std::size_t size() const noexcept { return vec_->size(); }
    // Room for `n` more rows: a vector grows to at least twice its capacity when it must
    // grow, so appending table after table copies each row a bounded number of times.
    void reserve_more(std::size_t n) {
        if (vec_->capacity() - vec_->size() < n) vec_->reserve(std::max(vec_->size() + n, 2 * vec_->capacity()));
    }
    void push_back(const T& row) { vec_->push_back(row); }
    // Up to `n` rows, those added in their initial state; or cut back to `n`.
    void resize(std::size_t n) { vec_->resize(n); }
    std::span<T> rows() noexcept { return std::span<T>(*vec_); }

private:
    std::vector<T>* vec_;
};

// The generated decoders rank errors as a fill in blocks of this many rows, field by
// field inside a block, would meet them: the first failing field of the first failing
// block is reported.
inline constexpr std::size_t kFillBlockRows = 256;

}  // namespace corvexa::orva::decode
