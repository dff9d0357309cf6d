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
#include <iterator>
#include <span>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

template <class T>
using TickRows = std::expected<TickVector<T>, DecodeError>;

// Each record type's decoder, a traits struct that declares what it can do:
//   static constexpr bool kWritesInto  whether parse_into exists;
//   static TickRows<T> parse(TableView&)
//   static DecodeStatus parse_into(TableView&, RowsOut<T>)  the rows written into
//       a vector's end or a place, `out` as it was on failure (when kWritesInto).
template <class T>
struct RowDecoder;

// Where a decoder puts the rows of one table: onto the end of a vector, or into a place
// made for exactly the table's rows among rows held elsewhere (a chunk decoded straight
// into the rows of its whole pull), within that vector's size: the rows there exist and
// are overwritten.
template <class T>
class RowsOut {
public:
    RowsOut(TickVector<T>& rows) noexcept : vec_(&rows) {}  // NOLINT(google-explicit-constructor)
    // `place` is rows of a vector that nothing else writes, to be overwritten from the first.
    explicit RowsOut(std::span<T> place) noexcept : place_(place) {}

    std::size_t size() const noexcept { return vec_ ? vec_->size() : filled_; }
    // Room for `n` more rows: a vector grows to at least twice its capacity when it must
    // grow, so appending table after table copies each row a bounded number of times.
    void reserve_more(std::size_t n) {
        if (vec_ && vec_->capacity() - vec_->size() < n) vec_->reserve(std::max(vec_->size() + n, 2 * vec_->capacity()));
    }
    void push_back(const T& row) {
        if (vec_) vec_->push_back(row);
        else place_[filled_++] = row;
    }
    // The next `n` rows of a place, to be written in any order and then counted by
    // wrote(n); none for a vector, or past the place's end.
    std::span<T> unwritten(std::size_t n) noexcept {
        if (vec_ || place_.size() - filled_ < n) return {};
        return place_.subspan(filled_, n);
    }
    void wrote(std::size_t n) noexcept { filled_ += n; }
    // `rows`, a whole table's, appended: taken as the vector when it is empty.
    void append(TickVector<T>&& rows) {
        if (!vec_) {
            std::move(rows.begin(), rows.end(), place_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += rows.size();
        } else if (vec_->empty()) {
            *vec_ = std::move(rows);
        } else {
            vec_->insert(vec_->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        }
    }
    // Up to `n` rows, those added in their initial state; or cut back to `n`.
    void resize(std::size_t n) {
        if (vec_) {
            vec_->resize(n, T{});
            return;
        }
        for (; filled_ < n; ++filled_) place_[filled_] = T{};
        filled_ = n;
    }
    std::span<T> rows() noexcept { return vec_ ? std::span<T>(*vec_) : place_.first(filled_); }

private:
    TickVector<T>* vec_ = nullptr;
    std::span<T> place_;
    std::size_t filled_ = 0;
};

// The generated decoders rank errors as a fill in blocks of this many rows, field by
// field inside a block, would meet them: the first failing field of the first failing
// block is reported.
inline constexpr std::size_t kFillBlockRows = 256;

}  // namespace corvexa::orva::decode
