#pragma once
// Where the rows of one typed collection live until it is finished, in one of three
// states, each entered once and in this order:
//
//   Own       one vector, grown by doubling; a chunk decoded apart into a vector of its
//             own becomes it when nothing is held yet. A pull of one chunk ends here.
//   Reserved  one vector reserved for up to as many bytes of rows as the process may have
//             memory (address space only, whole_bytes()),
//             entered once the rows outgrow a piece or the chunks out announce more
//             (expect). Its size runs ahead of the rows held (by as many again, at least
//             kAheadBytes), over rows left unwritten (UninitAllocator) until a chunk's
//             rows are written there: chunks decoded apart are decoded straight into their
//             place in it (places(), RowPlaces), any other chunk's rows written at the end
//             of the rows held, as a decoder's output or a copy. It is what take()
//             returns, cut to the rows held, its address space past them handed back
//             (util::fit_to_rows).
//   Segments  the rows in vectors of at most kSegmentBytes (larger chunks in one of their
//             own), none copied to make room, put together once by take(); entered when
//             the reservation is outgrown or cannot be made, or when Own grows past a
//             segment.
//
// Every row written lies within its vector's size.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/row_places.hpp"
#include "corvexa/util/memory_limit.hpp"
#include "corvexa/util/release_pages.hpp"
#include "corvexa/util/timeline.hpp"

namespace corvexa::orva::stream {

enum class RowState { Own, Reserved, Segments };

template <class T>
class RowStore {
public:
    using State = RowState;
    using Rows = TickVector<T>;
    // Rows that are plain bytes: only they are reserved for, placed, and have their pages
    // handed back before their vector is freed (no destructor reads moved-from bytes).
    static constexpr bool kReservable = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

    RowStore() = default;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;
    RowStore(RowStore&&) noexcept = default;
    RowStore& operator=(RowStore&&) = delete;
    ~RowStore() = default;

    State state() const noexcept { return state_; }
    std::size_t size() const noexcept { return sealed_rows_ + held(); }

    // The most row bytes reserved at once; rows beyond it go into segments. For a test to
    // make its rows outgrow the reservation.
    void limit_reservation(std::size_t bytes) noexcept { whole_bytes_ = bytes; }

    // The reservation tried first: as many bytes as the process may have memory (the
    // machine's, or its cgroup's limit when smaller), since rows beyond that could not be
    // held anyway, within [kLeastWholeBytes, kMostWholeBytes].
    static std::size_t whole_bytes() noexcept {
        static const std::size_t bytes = std::clamp(util::usable_memory_bytes(), kLeastWholeBytes, kMostWholeBytes);
        return bytes;
    }

    // The places of the chunks decoded apart, for as long as the store lives; they are
    // handed out while Reserved. Every chunk's row count is recorded there in folding
    // order, by its decode or its fold.
    RowPlaces* places() noexcept { return places_.get(); }

    // Chunks lent and not folded yet announce `table_bytes` of tables between them: when
    // those and the rows held outgrow a piece, the reservation is made now rather than when
    // their rows are folded, so the chunks out find their places in it as they start
    // filling rows instead of filling vectors of their own to be copied in.
    void expect(std::size_t table_bytes) {
        if constexpr (kReservable)
            if (state_ == State::Own && rows_.size() * sizeof(T) + table_bytes > kPieceRows * sizeof(T)) reserve(0);
    }

    // Where a decoder writes the `incoming` rows of a chunk folded here; commit(incoming)
    // once it wrote them all. Rows held that would outgrow a piece with them are reserved
    // for, as append() does. Once the vector being filled is past a segment and has no
    // room, it is sealed and a new one begun, so the rows held are never copied to make room.
    decode::RowsOut<T> tail_for(std::size_t incoming) {
        if constexpr (kReservable) {
            if (state_ == State::Own && !rows_.empty() && rows_.size() + incoming > kPieceRows) reserve(incoming);
            if (state_ == State::Reserved) {
                if (make_room(incoming)) return decode::RowsOut<T>(std::span<T>(rows_.data() + filled_, incoming));
                outgrow();
            }
        }
        return vector_tail(incoming);
    }
    void commit(std::size_t written) {
        if (state_ != State::Reserved) return;
        filled_ += written;
        keep_ahead();
    }

    // `count` rows a decoder wrote into the place RowPlaces gave at `placed`: the rows held
    // grow over them. False (nothing changed) unless that place is where the rows held end.
    bool take_placed(const T* placed, std::size_t count) {
        if (state_ != State::Reserved || placed != rows_.data() + filled_ || room() < count) return false;
        filled_ += count;
        keep_ahead();
        return true;
    }

    // Rows decoded into a vector of their own, appended in order.
    void append(Rows&& rows) {
        if (rows.empty()) return;
        if (state_ == State::Own && rows_.empty()) {
            rows_ = std::move(rows);
            return;
        }
        if constexpr (kReservable) {
            if (state_ == State::Own && rows_.size() + rows.size() > kPieceRows) reserve(rows.size());
            if (state_ == State::Reserved) {
                if (make_room(rows.size())) {
                    filled_ += copy_in_pieces(rows, rows_.data() + filled_);
                    keep_ahead();
                    return;
                }
                outgrow();
            }
        }
        if (rows.size() < kPieceRows) {
            Rows& tail = vector_tail(rows.size());
            tail.insert(tail.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            return;
        }
        if (!rows_.empty()) seal();
        rows_ = std::move(rows);
    }

    // Every row in order in one vector. The reservation's rows are returned where they
    // are, in a vector holding the address space of its rows only (within a page): the
    // rest is handed back, and the vector's capacity ends where its mapping does
    // (util::fit_to_rows), so it grows as any vector does. Its pages, once it is freed,
    // may serve the next reservation's rows (util::map_rows).
    // Each segment is freed as soon as it is moved, and
    // one larger than kSegmentBytes also has its pages handed back piece by piece as they
    // are moved, so the rows are held about once over (plus one segment at most
    // kSegmentBytes) while they are put together. Smaller segments are not handed back
    // piece by piece: for a chunk-sized segment that costs more than the move itself.
    Rows take() && {
        if constexpr (kReservable)
            if (state_ == State::Reserved) {
                rows_.written().resize(filled_);
                rows_ = Rows::from_written(util::fit_to_rows(std::move(rows_).written()));
            }
        if (sealed_.empty()) return std::move(rows_);
        Rows all;
        all.reserve(size());
        util::prefer_huge_pages(all.data(), all.capacity() * sizeof(T));
        sealed_.push_back(std::move(rows_));
        for (Rows& segment : sealed_) move_in_pieces(segment, all, segment.size() > kSegmentRows);
        return all;
    }

    static constexpr std::size_t kSegmentBytes = std::size_t{8} << 20;
    static constexpr std::size_t kSegmentRows = std::max<std::size_t>(kSegmentBytes / sizeof(T), 1);
    // What counts as many rows: past it they are worth a reservation, and a chunk of that
    // many is kept as a segment of its own rather than copied.
    static constexpr std::size_t kPieceRows = std::max<std::size_t>((std::size_t{1} << 20) / sizeof(T), 1);
    // The reservation: address space, not memory; pages are used only as rows fill them.
    // One the system refuses (its overcommit heuristic, the address space) is tried again
    // at half the size, down to kLeastWholeBytes.
    static constexpr std::size_t kLeastWholeBytes = std::size_t{1} << 30;
    static constexpr std::size_t kMostWholeBytes = std::size_t{1} << 40;
    // How far the reservation's size runs ahead of its rows at least: more than the chunks
    // out hold, so that they find their places ready. Growing the size writes nothing, yet
    // costs a step per row where the engine units are compiled at -O1, which is why the
    // size is not set to the whole reservation at once.
    static constexpr std::size_t kAheadBytes = std::size_t{64} << 20;
    static constexpr std::size_t kAheadRows = std::max<std::size_t>(kAheadBytes / sizeof(T), 1);

private:
    // The rows held in rows_: the reservation's are those written, the rest its room.
    std::size_t held() const noexcept { return state_ == State::Reserved ? filled_ : rows_.size(); }
    std::size_t room() const noexcept { return rows_.size() - filled_; }

    // Reserved: room for `n` more rows within the reservation's size, grown when it falls
    // short; false when the reservation itself has none.
    bool make_room(std::size_t n) {
        if (room() >= n) return true;
        if (rows_.capacity() - filled_ < n) return false;
        size_for(filled_ + n);
        return true;
    }
    // Reserved: the size grown once it runs less than half its lead ahead of the rows.
    void keep_ahead() {
        if (room() < std::max(filled_, kAheadRows) / 2) size_for(filled_);
    }
    // The size grown to cover `rows` rows and as many again (at least kAheadRows) within the
    // capacity; the places learn of it.
    void size_for(std::size_t rows) {
        const std::size_t target = std::min(rows_.capacity(), rows + std::max(rows, kAheadRows));
        if (target <= rows_.size()) return;
        rows_.written().resize(target);  // writes nothing: the rows are written as they are placed
        places_->ready(target);
    }

    // The vector being filled, with room for `incoming` more rows (Own, Segments).
    Rows& vector_tail(std::size_t incoming) {
        if (incoming == 0 || rows_.capacity() - rows_.size() >= incoming) return rows_;
        if (rows_.empty() || rows_.size() + incoming <= kSegmentRows) return rows_;  // doubling stays small
        seal();
        rows_.reserve(std::max(incoming, kSegmentRows));
        return rows_;
    }

    void seal() {
        sealed_rows_ += rows_.size();
        sealed_.push_back(std::move(rows_));
        rows_ = {};
        state_ = State::Segments;
    }

    // Reserved, out of room: the reservation, cut to its rows, is the first segment, and no
    // place is handed out any more. No chunk has a place past the room (RowPlaces hands out
    // none that ends beyond it, nor any after it).
    void outgrow() {
        places_->close();
        rows_.written().resize(filled_);
        filled_ = 0;
        seal();
    }

    // From Own, tried once: the reservation made, the rows held so far copied in, with
    // room for `incoming` more within its size (Reserved); or Segments, where untouched address
    // space is not free or the rows would not fit in any reservation the system grants.
    void reserve(std::size_t incoming) {
        state_ = State::Segments;
        if (!util::untouched_memory_is_free()) return;
        Rows whole;
        for (std::size_t bytes = whole_bytes_;; bytes /= 2) {
            const std::size_t capacity = std::max<std::size_t>(bytes / sizeof(T), 1);
            if (rows_.size() + incoming > capacity) return;
            try {
                whole.reserve(capacity);
                break;
            } catch (const std::bad_alloc&) {
                if (bytes / 2 < kLeastWholeBytes) return;
            }
        }
        const std::size_t capacity = whole.capacity();
        util::prefer_huge_pages(whole.data(), whole.capacity() * sizeof(T));
        util::timeline::note(util::timeline::Mark::reserved, capacity * sizeof(T));
        const std::size_t held = rows_.size();
        whole.written().resize(std::min(capacity, held + incoming + std::max(held + incoming, kAheadRows)));
        filled_ = copy_in_pieces(rows_, whole.data());
        rows_ = std::move(whole);
        state_ = State::Reserved;
        places_->open(rows_.data(), sizeof(T), rows_.size(), rows_.capacity());
    }

    // `from` copied to `to` a piece at a time, then freed, each piece's whole pages handed
    // back once copied when `from` is large, so the rows are held about once over; its size.
    static std::size_t copy_in_pieces(Rows& from, T* to) noexcept {
        const std::size_t n = from.size();
        for (std::size_t at = 0; at < n; at += kPieceRows) {
            const std::size_t end = std::min(n, at + kPieceRows);
            std::copy(from.data() + at, from.data() + end, to + at);
            if (n > kPieceRows) util::release_pages(from.data(), end * sizeof(T));
        }
        Rows().swap(from);
        return n;
    }

    // `from` moved onto the end of `to` a piece at a time, then freed. With `release`, each
    // piece's whole pages are handed back once moved, so the rows are held about once over.
    static void move_in_pieces(Rows& from, Rows& to, bool release) {
        for (std::size_t at = 0; at < from.size(); at += kPieceRows) {
            const std::size_t end = std::min(from.size(), at + kPieceRows);
            to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(end)));
            if constexpr (kReservable)
                if (release) util::release_pages(from.data(), end * sizeof(T));
        }
        Rows().swap(from);
    }

    State state_ = State::Own;
    std::vector<Rows> sealed_;  // full segments, in order
    std::size_t sealed_rows_ = 0;
    Rows rows_;               // Own's vector, the reservation, or the segment being filled
    std::size_t filled_ = 0;  // Reserved: the rows of rows_ held, in order from its start
    std::size_t whole_bytes_ = whole_bytes();
    std::unique_ptr<RowPlaces> places_ = std::make_unique<RowPlaces>();
};

}  // namespace corvexa::orva::stream
