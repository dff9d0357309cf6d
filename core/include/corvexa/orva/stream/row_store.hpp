#pragma once
// Where the rows of one typed collection live until it is finished, in one of three
// states, each entered once and in this order:
//
//   Own       one vector, grown by doubling; a chunk decoded apart into a vector of its
//             own becomes it when nothing is held yet. A pull of one chunk ends here.
//   Reserved  one vector reserved for up to kWholeBytes of rows (address space only),
//             entered once the rows appended outgrow a piece; each chunk's rows are
//             copied onto its end (the place faulted in ahead by the pool threads), the
//             copied pages handed back, and it is what take() returns.
//   Segments  the rows in vectors of at most kSegmentBytes (larger chunks in one of their
//             own), none copied to make room, put together once by take(); entered when
//             the reservation is outgrown or cannot be made, or when Own grows past a
//             segment.
//
// Rows are only ever appended within a vector's size: by copy (append) or by a decoder
// writing to the end of the vector tail_for gives.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/util/release_pages.hpp"

namespace corvexa::orva::stream {

enum class RowState { Own, Reserved, Segments };

template <class T>
class RowStore {
public:
    using State = RowState;

    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    RowStore(RowStore&&) noexcept = default;
    RowStore& operator=(RowStore&&) = delete;
    ~RowStore() { withdraw_ahead(); }

    State state() const noexcept { return state_; }
    std::size_t size() const noexcept { return sealed_rows_ + rows_.size(); }

    // The most row bytes reserved at once; rows beyond it go into segments. For a test to
    // make its rows outgrow the reservation.
    void limit_reservation(std::size_t bytes) noexcept { whole_bytes_ = bytes; }

    // The vector a decoder appends `incoming` rows to. Once the vector being filled is past
    // a segment and has no room, it is sealed and a new one begun, so the rows held are
    // never copied to make room.
    std::vector<T>& tail_for(std::size_t incoming) {
        if (incoming == 0 || rows_.capacity() - rows_.size() >= incoming) return rows_;
        if (rows_.empty() || rows_.size() + incoming <= kSegmentRows) return rows_;  // doubling stays small
        seal();
        rows_.reserve(std::max(incoming, kSegmentRows));
        return rows_;
    }

    // Rows decoded into a vector of their own, appended in order.
    void append(std::vector<T>&& rows) {
        if (rows.empty()) return;
        if (state_ == State::Own && rows_.empty()) {
            rows_ = std::move(rows);
            return;
        }
        if constexpr (kReservable) {
            if (state_ == State::Own && rows_.size() + rows.size() > kPieceRows) reserve(rows.size());
            if (state_ == State::Reserved) {
                if (rows_.capacity() - rows_.size() >= rows.size()) {
                    withdraw_ahead();  // this place: faulted in by now, or by the copy
                    const std::size_t n = rows.size();
                    move_in_pieces(rows, rows_, n > kPieceRows);
                    fault_in_ahead(n);
                    return;
                }
                state_ = State::Segments;  // outgrown: the rows from here on take the segments
            }
        }
        if (rows.size() < kPieceRows) {
            std::vector<T>& tail = tail_for(rows.size());
            tail.insert(tail.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            return;
        }
        if (!rows_.empty()) seal();
        rows_ = std::move(rows);
    }

    // Every row in order in one vector. Each segment is freed as soon as it is moved, and
    // one larger than kSegmentBytes also has its pages handed back piece by piece as they
    // are moved, so the rows are held about once over (plus one segment at most
    // kSegmentBytes) while they are put together. Smaller segments are not handed back
    // piece by piece: for a chunk-sized segment that costs more than the move itself.
    std::vector<T> take() && {
        withdraw_ahead();
        if (state_ == State::Reserved) {
            // The pages faulted in ahead for a chunk that never came go back.
            util::release_pages(reinterpret_cast<std::byte*>(rows_.data() + rows_.size()), ahead_bytes_);
            ahead_bytes_ = 0;
        }
        if (sealed_.empty()) return std::move(rows_);
        std::vector<T> all;
        all.reserve(size());
        util::prefer_huge_pages(all.data(), all.capacity() * sizeof(T));
        sealed_.push_back(std::move(rows_));
        for (std::vector<T>& segment : sealed_) {
            fault_in_end(all, segment.size());
            move_in_pieces(segment, all, segment.size() > kSegmentRows);
        }
        return all;
    }

    static constexpr std::size_t kSegmentBytes = std::size_t{8} << 20;
    static constexpr std::size_t kSegmentRows = std::max<std::size_t>(kSegmentBytes / sizeof(T), 1);
    // What counts as many rows: past it they are worth a reservation, and a chunk of that
    // many is kept as a segment of its own rather than copied.
    static constexpr std::size_t kPieceRows = std::max<std::size_t>((std::size_t{1} << 20) / sizeof(T), 1);
    // The reservation: address space, not memory; pages are used only as rows fill them.
    static constexpr std::size_t kWholeBytes = std::size_t{1} << 30;

private:
    // Only rows whose moved-from bytes mean nothing (no destructor reads them) may have
    // their pages handed back before their vector is freed.
    static constexpr bool kReservable = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;
    // A segment whose place spans a few huge pages: smaller ones fault in faster than the
    // pool threads wake.
    static constexpr std::size_t kPopulateBytes = std::size_t{4} << 20;

    void seal() {
        withdraw_ahead();
        sealed_rows_ += rows_.size();
        sealed_.push_back(std::move(rows_));
        rows_ = {};
        state_ = State::Segments;
    }

    // From Own, tried once: the reserved vector made, the rows held so far moved in, with
    // room for `incoming` more (Reserved); or Segments, where untouched address space is not
    // free or the rows would not fit.
    void reserve(std::size_t incoming) {
        state_ = State::Segments;
        const std::size_t capacity = std::max<std::size_t>(whole_bytes_ / sizeof(T), 1);
        if (rows_.size() + incoming > capacity || !util::untouched_memory_is_free()) return;
        std::vector<T> whole;
        try {
            whole.reserve(capacity);
        } catch (const std::bad_alloc&) {
            return;
        }
        util::prefer_huge_pages(whole.data(), whole.capacity() * sizeof(T));
        fault_in_end(whole, rows_.size() + incoming);
        move_in_pieces(rows_, whole, rows_.size() > kPieceRows);
        rows_ = std::move(whole);
        state_ = State::Reserved;
    }

    // The pages of the next `rows` rows past the end of `to` (within its capacity) faulted in
    // by the decode pool's threads and this one together: copying rows there is then a
    // plain copy, the faults, which cost more than the copy, taken on several CPUs at once.
    static void fault_in_end(std::vector<T>& to, std::size_t rows) noexcept {
        if constexpr (std::is_trivially_copyable_v<T>)
            if (rows * sizeof(T) >= kPopulateBytes)
                populate_with_pool(reinterpret_cast<std::byte*>(to.data() + to.size()), rows * sizeof(T));
    }

    // The place of the next chunk of the reservation, taken to be as large as the last
    // (`rows` rows, within the room left), queued to be faulted in by the pool threads
    // while the stream goes on: copying a chunk in then mostly finds its pages in, instead
    // of taking their faults on the folding thread. At most one chunk's pages are faulted
    // in ahead of the rows.
    void fault_in_ahead(std::size_t rows) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            const std::size_t bytes = std::min(rows, rows_.capacity() - rows_.size()) * sizeof(T);
            ahead_bytes_ = 0;
            if (bytes >= kPopulateBytes) {
                try {
                    ahead_ = populate_ahead(reinterpret_cast<std::byte*>(rows_.data() + rows_.size()), bytes);
                    ahead_bytes_ = bytes;
                } catch (const std::bad_alloc&) {
                    // The copy takes the faults itself.
                }
            }
        }
    }
    void withdraw_ahead() noexcept {
        for (const auto& job : ahead_) job->withdraw();
        ahead_.clear();
    }

    // `from` moved onto the end of `to` a piece at a time, then freed. With `release`, each
    // piece's whole pages are handed back once moved, so the rows are held about once over.
    static void move_in_pieces(std::vector<T>& from, std::vector<T>& to, bool release) {
        for (std::size_t at = 0; at < from.size(); at += kPieceRows) {
            const std::size_t end = std::min(from.size(), at + kPieceRows);
            to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(end)));
            if constexpr (kReservable)
                if (release) util::release_pages(from.data(), end * sizeof(T));
        }
        std::vector<T>().swap(from);
    }

    State state_ = State::Own;
    std::vector<std::vector<T>> sealed_;  // full segments, in order
    std::size_t sealed_rows_ = 0;
    std::vector<T> rows_;  // the vector being filled: Own's, the reservation, or the last segment
    std::size_t whole_bytes_ = kWholeBytes;
    std::vector<std::shared_ptr<PooledJob>> ahead_;  // faulting in the reservation's next place
    std::size_t ahead_bytes_ = 0;                      // that place's size, from the end of rows_
};

}  // namespace corvexa::orva::stream
