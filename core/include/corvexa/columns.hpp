#pragma once
// Column presence of a historical response and the Ticks result container.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
//
// It grows only by rows given: push_back, emplace_back of a value, insert, resize(n, row).
// A record of plain bytes made without a value would hold nothing meaningful, so for
// those `resize(n)` and `emplace_back()` do not compile; the row store, which writes every
// row it sizes for, works on the vector itself (from_written, written).
template <class T>
class TickVector {
public:
    using Vector = util::UninitVector<T>;
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = typename Vector::iterator;
    using const_iterator = typename Vector::const_iterator;
    using allocator_type = typename Vector::allocator_type;

    // Whether a value-less construction leaves a record unwritten (UninitAllocator).
    static constexpr bool kPlain = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

    TickVector() noexcept = default;
    TickVector(std::initializer_list<T> rows) : rows_(rows) {}
    template <std::input_iterator It>
    TickVector(It first, It last) : rows_(first, last) {}
    // `n` copies of `row`.
    TickVector(std::size_t n, const T& row) : rows_(n, row) {}

    // Rows whose every element was written, taken as they are.
    static TickVector from_written(Vector&& rows) noexcept {
        TickVector t;
        t.rows_ = std::move(rows);
        return t;
    }
    // The vector itself, for the row store and fit_to_rows: whatever grows it without a
    // value writes those rows before they are read.
    Vector& written() & noexcept { return rows_; }
    Vector&& written() && noexcept { return std::move(rows_); }

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    std::size_t capacity() const noexcept { return rows_.capacity(); }
    std::size_t max_size() const noexcept { return rows_.max_size(); }
    T* data() noexcept { return rows_.data(); }
    const T* data() const noexcept { return rows_.data(); }
    T& operator[](std::size_t i) noexcept { return rows_[i]; }
    const T& operator[](std::size_t i) const noexcept { return rows_[i]; }
    T& at(std::size_t i) { return rows_.at(i); }
    const T& at(std::size_t i) const { return rows_.at(i); }
    T& front() noexcept { return rows_.front(); }
    const T& front() const noexcept { return rows_.front(); }
    T& back() noexcept { return rows_.back(); }
    const T& back() const noexcept { return rows_.back(); }
    iterator begin() noexcept { return rows_.begin(); }
    iterator end() noexcept { return rows_.end(); }
    const_iterator begin() const noexcept { return rows_.begin(); }
    const_iterator end() const noexcept { return rows_.end(); }
    const_iterator cbegin() const noexcept { return rows_.cbegin(); }
    const_iterator cend() const noexcept { return rows_.cend(); }

    void reserve(std::size_t n) { rows_.reserve(n); }
    void shrink_to_fit() { rows_.shrink_to_fit(); }
    void clear() noexcept { rows_.clear(); }
    void push_back(const T& row) { rows_.push_back(row); }
    void push_back(T&& row) { rows_.push_back(std::move(row)); }
    template <class... Args>
        requires(sizeof...(Args) > 0 || !kPlain)
    T& emplace_back(Args&&... args) {
        return rows_.emplace_back(std::forward<Args>(args)...);
    }
    template <class It>
    iterator insert(const_iterator at, It first, It last) {
        return rows_.insert(at, first, last);
    }
    iterator insert(const_iterator at, const T& row) { return rows_.insert(at, row); }
    iterator erase(const_iterator first, const_iterator last) { return rows_.erase(first, last); }
    iterator erase(const_iterator at) { return rows_.erase(at); }
    void pop_back() noexcept { rows_.pop_back(); }
    // Grows with copies of `row`, or cuts back to `n`.
    void resize(std::size_t n, const T& row) { rows_.resize(n, row); }
    void resize(std::size_t n)
        requires(!kPlain)
    {
        rows_.resize(n);
    }
    // Cuts back to the first `n` rows (no more than there are).
    void truncate(std::size_t n) noexcept { rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(n, size())), rows_.end()); }
    void swap(TickVector& o) noexcept { rows_.swap(o.rows_); }

    operator std::span<T>() noexcept { return rows_; }              // NOLINT(google-explicit-constructor)
    operator std::span<const T>() const noexcept { return rows_; }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const TickVector&, const TickVector&) = default;

private:
    Vector rows_;
};

// The rows of one record type with the presence of the response they came from.
template <class T>
struct Ticks {
    TickVector<T> rows;
    ColumnPresence presence;
};

}  // namespace corvexa
