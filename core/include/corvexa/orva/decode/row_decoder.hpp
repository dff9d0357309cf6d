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
#include <memory>
#include <span>
#include <vector>

#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

template <class T>
using TickRows = std::expected<std::vector<T>, DecodeError>;

template <class T>
struct RowDecoder;

// Where a decoder puts the rows of one table: onto the end of a vector, or into a place
// made for exactly the table's rows in storage held elsewhere (a chunk decoded straight
// into the rows of its whole pull), which the rows are created in as they are written.
template <class T>
class RowsOut {
public:
    RowsOut(std::vector<T>& rows) noexcept : vec_(&rows) {}  // NOLINT(google-explicit-constructor)
    // `place` is storage for its size() rows, holding none yet.
    explicit RowsOut(std::span<T> place) noexcept : place_(place) {}

    std::size_t size() const noexcept { return vec_ ? vec_->size() : filled_; }
    // Room for `n` more rows: a vector grows to at least twice its capacity when it must
    // grow, so appending table after table copies each row a bounded number of times.
    void reserve_more(std::size_t n) {
        if (vec_ && vec_->capacity() - vec_->size() < n) vec_->reserve(std::max(vec_->size() + n, 2 * vec_->capacity()));
    }
    void push_back(const T& row) {
        if (vec_) vec_->push_back(row);
        else std::construct_at(place_.data() + filled_++, row);
    }
    // Up to `n` rows, those added in their initial state; or cut back to `n`.
    void resize(std::size_t n) {
        if (vec_) {
            vec_->resize(n);
            return;
        }
        for (; filled_ < n; ++filled_) std::construct_at(place_.data() + filled_);
        filled_ = n;
    }
    std::span<T> rows() noexcept { return vec_ ? std::span<T>(*vec_) : place_.first(filled_); }

private:
    std::vector<T>* vec_ = nullptr;
    std::span<T> place_;
    std::size_t filled_ = 0;
};

// Grows `rows` over the `count` records already written into its spare capacity, just
// past its end (a RowsOut place there): a copy of each onto itself, which changes nothing.
// At -O3 g++ sees that and only moves the vector's end; at -O1, where the typed collection's
// units are compiled, it stays a loop over every field of every row. So the generated
// decoders' units, compiled at -O3, provide it for their records
// (RowDecoder<T>::adopt_placed).
template <class T>
void adopt_placed(std::vector<T>& rows, std::size_t count) {
    T* const end = rows.data() + rows.size();
    rows.insert(rows.end(), end, end + count);
}

// The generated decoders rank errors as a fill in blocks of this many rows, field by
// field inside a block, would meet them: the first failing field of the first failing
// block is reported.
inline constexpr std::size_t kFillBlockRows = 256;

}  // namespace corvexa::orva::decode
