#pragma once
// Drains one historical response stream into the typed rows of one record type: every
// chunk is decoded under the stream's size cap, held to the header rule of chunk.hpp,
// parsed with T's row decoder against the first header list, and appended, while the
// root column's symbols are tracked. A band yields all of its rows or none.
//
// Any response stream can drive it. A synchronous source meets ResponseSource below;
// an asynchronous one (a call's ResponseStream) awaits its next message and
// hands it to TypedCollect::accept, then calls finish() at the end:
//
//     TypedCollect<QuoteTick> c;
//     while (auto item = co_await stream.next())   // Result<optional<ResponseData>>
//         ... if (!*item) break; if (auto r = c.accept(std::move(**item), max, rows_seen); !r) co_return fail(...)
//     co_return std::move(c).finish();
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/typed_band.hpp"
#include "corvexa/util/release_pages.hpp"

namespace corvexa::orva::stream {

// A response stream read synchronously: next() gives the next chunk, none at the end, or
// the stream's failure (already converted to the core Error); max_message_size() is the
// cap every chunk is decoded under.
template <class S>
concept ResponseSource = requires(S& s) {
    { s.next() } -> std::same_as<Result<std::optional<proto::ResponseData>>>;
    { s.max_message_size() } -> std::convertible_to<std::size_t>;
};

// The accumulator of one collection (one attempt on one stream). `Decoder::parse` is the
// row decoder; it defaults to T's generated one.
template <class T, class Decoder = decode::RowDecoder<T>>
class TypedCollect {
public:
    // Folds one decoded chunk: drift check (ChunkHeaderDrift with the chunk's position),
    // first header list stored, rows parsed against it, root symbols observed, rows
    // appended. On failure the rows collected so far stay as they were; only a chunk that
    // passed the drift check counts in chunk_count().
    VoidResult fold_chunk(const proto::DataTable& table) {
        decode::TableView view = decode::TableView::of(table);
        return fold_view(view, nullptr);
    }

    // One chunk straight from the stream: decoded under `max_message_size`, folded, and
    // `rows_seen` set once rows are held. Rows are sized from what was decoded, never
    // from the size the server announced.
    VoidResult accept(proto::ResponseData chunk, std::size_t max_message_size, bool& rows_seen) {
        if (auto decoded = decode::decode_chunk_view(std::move(chunk), max_message_size, chunk_); !decoded)
            return decoded;
        if (auto folded = fold(chunk_); !folded) return folded;
        if (row_count() > 0) rows_seen = true;
        return {};
    }

    // A chunk the caller read into `chunk` with decode::decode_chunk_view, folded as
    // accept() folds it.
    VoidResult fold(decode::ChunkView& chunk) { return fold_view(chunk.table(), &chunk); }

    // Whether the last fold failed in the row decoder, the chunk itself being well formed
    // and true to the header rule (chunk_count() then counts it).
    bool rows_rejected() const noexcept { return rows_rejected_; }

    TypedBand<T> finish() && { return {std::move(headers_), std::move(*this).take_rows(), std::move(root_)}; }

    const std::vector<std::string>& headers() const noexcept { return headers_; }
    // Its chunk view's spare buffer pages handed back (ChunkView::release_spare).
    void release_spare() noexcept { chunk_.release_spare(); }
    std::size_t row_count() const noexcept { return sealed_rows_ + rows_.size(); }
    const RootColumn& root() const noexcept { return root_; }
    std::size_t chunk_count() const noexcept { return chunk_count_; }

    // A chunk decoded away from the collection, on any thread, once the header list is
    // fixed (headers_fixed()): everything fold_view would find, ready to be folded in order.
    struct Decoded {
        std::optional<Error> failure;  // the chunk's error, if any
        bool counted = true;           // it passed the header rule (chunk_count() counts it)
        bool headers_differ = false;   // the failure is its header list against the fixed one
        bool rows_rejected = false;    // the failure is the row decoder's
        std::vector<T> rows;
        // When the band has a root column: one per row, or a single one when root_shared
        // (every row has it, the usual case, so a waiting chunk holds no text per row).
        std::vector<std::optional<std::string>> root;
        bool root_shared = false;
        // The chunk's whole table when its rows were rejected (or the error taking it gave):
        // a collection that reads rejected rows again takes them from here.
        std::optional<Result<proto::DataTable>> rejected_table;
    };

    bool headers_fixed() const noexcept { return !headers_.empty(); }

    // The most row bytes the collection reserves room for at once (see into_whole); rows
    // beyond it are kept in segments. Only for a test to make its rows outgrow it.
    void limit_reservation(std::size_t bytes) noexcept { whole_bytes_ = bytes; }

    // `chunks` chunks lent to be decoded apart and not folded yet announce `table_bytes` of
    // tables between them. Once the collection has two chunks or more, those counted, and
    // their rows and tables outgrow a piece, the reserved vector is made now rather than
    // when their rows are folded. A pull of a single chunk keeps its rows in a vector of
    // their own size, as folding it would.
    void expect_rows(std::size_t table_bytes, std::size_t chunks) {
        if constexpr (kReservable)
            if (!whole_tried_ && sealed_.empty() && chunk_count_ + chunks >= 2 &&
                rows_.size() * sizeof(T) + table_bytes > kPieceRows * sizeof(T))
                (void)open_whole(0);
    }

    // Fixes `headers`, the header list of the chunk about to be lent first, as the one the
    // chunks are read against: what folding that chunk would store. False (nothing
    // changed) when the list is already fixed or `headers` is empty.
    bool adopt_headers(std::span<const std::string_view> headers) {
        if (headers_fixed() || headers.empty()) return false;
        headers_.assign(headers.begin(), headers.end());
        root_index_ = find_header(headers_, "root");
        return true;
    }
    // Undoes adopt_headers() while no chunk has been folded: the next chunk fixes the list.
    void forget_headers() noexcept {
        if (chunk_count_ > 0) return;
        headers_.clear();
        root_index_.reset();
    }

    // What folding `chunk` at position `index` would find, against the fixed `headers`
    // (this collection's headers(), which must stay alive and unchanged meanwhile).
    // `scratch` is the calling thread's; the result borrows nothing from it.
    // `chunk` is only read, and must stay alive until this returns.
    static Decoded decode_apart(const proto::ResponseData& chunk, std::size_t max_message_size,
                                std::span<const std::string> headers, std::size_t index, decode::ChunkView& scratch) {
        Decoded out;
        if (auto decoded = decode::decode_chunk_view_in_place(chunk, max_message_size, scratch); !decoded) {
            out.failure = std::move(decoded.error());
            out.counted = false;
            return out;
        }
        decode::TableView& table = scratch.table();
        if (auto drift = drift_failure(headers, table, &scratch, index)) {
            out.failure = std::move(drift->error);
            out.counted = false;
            out.headers_differ = !drift->chunk_bad;
            return out;
        }
        const std::optional<std::size_t> root_index = find_header(headers, "root");
        out.rows.reserve(table.rows());
        auto parse = [&] { return parse_table(table, headers, root_index, out.rows); };
        if (auto failed = parse_settled(&scratch, parse)) {
            out.failure = std::move(failed->error);
            out.rows_rejected = failed->rows_rejected;
            out.rows = {};
            if (out.rows_rejected) out.rejected_table = scratch.take_table();
            return out;
        }
        if (root_index && table.rows() > 0) {
            const auto texts = table.captured_texts();
            out.root_shared = RootColumn::uniform(texts);
            out.root.reserve(out.root_shared ? 1 : texts.size());
            for (const auto& t : out.root_shared ? texts.first(1) : texts)
                out.root.push_back(t ? std::optional<std::string>(*t) : std::nullopt);
        }
        return out;
    }

    // Folds a chunk decode_apart decoded, exactly as accept() would have folded it (its
    // rejected_table stays with `chunk`).
    VoidResult fold_decoded(Decoded& chunk, bool& rows_seen) {
        rows_rejected_ = false;
        if (!chunk.counted) return std::unexpected(std::move(*chunk.failure));
        ++chunk_count_;
        if (chunk.failure) {
            rows_rejected_ = chunk.rows_rejected;
            return std::unexpected(std::move(*chunk.failure));
        }
        const std::size_t before = row_count();
        const std::size_t rows = chunk.rows.size();
        if (chunk.root_shared) {
            const auto& t = chunk.root.front();
            root_.observe_uniform_chunk(before, rows,
                                        t ? std::optional<std::string_view>(*t) : std::nullopt);
        } else if (!chunk.root.empty()) {
            std::vector<std::optional<std::string_view>> texts;
            texts.reserve(chunk.root.size());
            for (const auto& t : chunk.root) texts.push_back(t ? std::optional<std::string_view>(*t) : std::nullopt);
            root_.observe_chunk(before, texts);
        }
        append_rows(std::move(chunk.rows));
        if (row_count() > 0) rows_seen = true;
        return {};
    }

private:
    // `table`'s header list is replaced by the stored one for the parse. `chunk` owns
    // `table` when it was read lazily: a failure then stands only once the rest of the
    // chunk decodes (a malformed chunk reports its decode error instead).
    VoidResult fold_view(decode::TableView& table, decode::ChunkView* chunk) {
        rows_rejected_ = false;
        if (auto drift = drift_failure(headers_, table, chunk, chunk_count_))
            return std::unexpected(std::move(drift->error));
        if (headers_.empty() && !table.headers().empty()) {
            headers_.assign(table.headers().begin(), table.headers().end());
            root_index_ = find_header(headers_, "root");
        }
        ++chunk_count_;

        const std::size_t before = row_count();
        auto parse = [this, &table] { return parse_into_rows(table); };
        if (auto failed = parse_settled(chunk, parse)) {
            rows_rejected_ = failed->rows_rejected;
            return std::unexpected(std::move(failed->error));
        }

        if (root_index_ && table.rows() > 0) root_.observe_chunk(before, table.captured_texts());
        return {};
    }

    // The header rule for one chunk at position `index` against `stored`: the error to
    // report, if any (a lazily read chunk that turns out malformed reports that instead).
    struct DriftFailure {
        Error error;
        bool chunk_bad;  // the chunk's own decode error, not the header rule's
    };
    static std::optional<DriftFailure> drift_failure(std::span<const std::string> stored, decode::TableView& table,
                                                     decode::ChunkView* chunk, std::size_t index) {
        auto drift = header_drift(stored, table.headers(), index);
        if (!drift) return std::nullopt;
        if (chunk)
            if (auto settled = chunk->settle_failure(); !settled) return DriftFailure{std::move(settled.error()), true};
        return DriftFailure{Error::from(std::move(*drift)), false};
    }

    struct ParseFailure {
        Error error;
        bool rows_rejected;  // the row decoder's verdict, not the chunk's own decode
    };

    // Runs `parse` (a DecodeStatus over table()) and, when it fails over a lazily read
    // chunk, settles the failure and runs it again over the fully decoded table.
    template <class Parse>
    static std::optional<ParseFailure> parse_settled(decode::ChunkView* chunk, Parse& parse) {
        decode::DecodeStatus parsed = parse();
        if (!parsed && chunk) {
            auto settled = chunk->settle_failure();
            if (!settled) return ParseFailure{std::move(settled.error()), false};
            if (!*settled) parsed = parse();  // the view now holds the fully decoded chunk
        }
        if (!parsed) return ParseFailure{Error::from(std::move(parsed.error())), true};
        return std::nullopt;
    }

    // The chunk's rows appended to rows_, straight into its storage when the decoder can
    // append; the rows held are unchanged on failure.
    decode::DecodeStatus parse_into_rows(decode::TableView& table) {
        make_room(table.rows());
        return parse_table(table, headers_, root_index_, rows_);
    }

    // `table`'s rows appended to `out`, read against `headers` (lent, never copied), the
    // root column's texts captured when there is one.
    static decode::DecodeStatus parse_table(decode::TableView& table, std::span<const std::string> headers,
                                            std::optional<std::size_t> root_index, std::vector<T>& out) {
        table.set_headers(headers);
        if (root_index) table.capture_texts(*root_index);
        if constexpr (requires { Decoder::parse_into(table, out); }) {
            return Decoder::parse_into(table, out);
        } else {
            decode::TickRows<T> parsed = Decoder::parse(table);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            if (out.empty()) out = std::move(*parsed);
            else out.insert(out.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
            return {};
        }
    }

    // Rows are held in segments: the one being filled grows by doubling only while it is
    // small; a chunk that would make it outgrow kSegmentBytes starts a new one instead, so
    // rows already decoded are never copied to make room and at most one segment's spare
    // capacity is ever held.
    static constexpr std::size_t kSegmentBytes = std::size_t{8} << 20;
    static constexpr std::size_t kSegmentRows = std::max<std::size_t>(kSegmentBytes / sizeof(T), 1);
    static constexpr std::size_t kPieceRows = std::max<std::size_t>((std::size_t{1} << 20) / sizeof(T), 1);
    // A segment whose place spans a few huge pages: smaller ones fault in faster than the
    // pool threads wake.
    static constexpr std::size_t kPopulateBytes = std::size_t{4} << 20;

    void make_room(std::size_t incoming) {
        if (incoming == 0 || rows_.capacity() - rows_.size() >= incoming) return;
        if (rows_.empty() || rows_.size() + incoming <= kSegmentRows) return;  // doubling stays small
        sealed_rows_ += rows_.size();
        sealed_.push_back(std::move(rows_));
        rows_ = {};
        rows_.reserve(std::max(incoming, kSegmentRows));
    }

    // A chunk decoded apart. The first is kept as it is. Once the rows outgrow a piece,
    // they go into one vector reserved for all of them (into_whole), so nothing is left to
    // put together at the end. Without it, small chunks join the segment being filled and
    // larger ones are kept as a segment of their own, their rows never copied to make room.
    void append_rows(std::vector<T>&& rows) {
        if (rows.empty()) return;
        if (rows_.empty() && sealed_.empty() && !whole_) {
            rows_ = std::move(rows);
            return;
        }
        if constexpr (kReservable)
            if (into_whole(rows)) return;
        if (rows.size() < kPieceRows) {
            make_room(rows.size());
            rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
            return;
        }
        if (!rows_.empty()) {
            sealed_rows_ += rows_.size();
            sealed_.push_back(std::move(rows_));
        }
        rows_ = std::move(rows);
    }

    // Whether rows may go into the reserved vector: rows that are plain bytes, so that a
    // moved-in piece's old pages can be handed back before its vector is freed.
    static constexpr bool kReservable = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

    // The rows of chunks decoded apart go into one vector reserved up front for
    // kWholeBytes of rows. That is address space, not memory: pages are used only as rows
    // fill them. Once it exists, each chunk's rows are copied into it as the chunk is
    // folded, on the folding thread, which otherwise waits for the pool, and that chunk's
    // pages are handed back as they are copied, so its rows are held about once over. Tried once per collection, when the
    // rows first outgrow a piece or the chunks out announce more (expect_rows), and only
    // where untouched address space costs nothing.
    // Rows beyond the reservation take the segments.
    static constexpr std::size_t kWholeBytes = std::size_t{1} << 30;

    bool into_whole(std::vector<T>& rows) {
        if (!whole_) {
            if (whole_tried_ || !sealed_.empty() || rows_.size() + rows.size() <= kPieceRows) return false;
            if (!open_whole(rows.size())) return false;
        }
        if (rows_.capacity() - rows_.size() < rows.size()) {
            whole_ = false;  // outgrown: the rows from here on take the segments
            return false;
        }
        move_in_pieces(rows, rows_, rows.size() > kPieceRows);
        return true;
    }

    // The reserved vector made, the rows held so far moved in, with room for `incoming`
    // more; whether it was.
    bool open_whole(std::size_t incoming) {
        whole_tried_ = true;
        const std::size_t capacity = std::max<std::size_t>(whole_bytes_ / sizeof(T), 1);
        if (rows_.size() + incoming > capacity || !util::untouched_memory_is_free()) return false;
        std::vector<T> whole;
        try {
            whole.reserve(capacity);
        } catch (const std::bad_alloc&) {
            return false;
        }
        util::prefer_huge_pages(whole.data(), whole.capacity() * sizeof(T));
        move_in_pieces(rows_, whole, rows_.size() > kPieceRows);
        rows_ = std::move(whole);
        whole_ = true;
        return true;
    }

    // `from` moved onto the end of `to` a piece at a time, then freed. With `release`, each
    // piece's whole pages are handed back once moved, so the rows are held about once over;
    // only rows whose moved-from bytes mean nothing (no destructor reads them) may be
    // dropped before `from` is freed.
    static void move_in_pieces(std::vector<T>& from, std::vector<T>& to, bool release) {
        for (std::size_t at = 0; at < from.size(); at += kPieceRows) {
            const std::size_t end = std::min(from.size(), at + kPieceRows);
            to.insert(to.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(end)));
            if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>)
                if (release) util::release_pages(from.data(), end * sizeof(T));
        }
        std::vector<T>().swap(from);
    }

    // Every row in order in one vector. Each segment is freed as soon as it is moved, and
    // one larger than kSegmentBytes also has its pages handed back piece by piece as they
    // are moved, so the rows are held about once over (plus one segment at most
    // kSegmentBytes) while they are put together. Smaller segments are not handed back
    // piece by piece: for a chunk-sized segment that costs more than the move itself.
    std::vector<T> take_rows() && {
        if (sealed_.empty()) return std::move(rows_);
        std::vector<T> all;
        all.reserve(row_count());
        util::prefer_huge_pages(all.data(), all.capacity() * sizeof(T));
        sealed_.push_back(std::move(rows_));
        for (std::vector<T>& segment : sealed_) {
            // The segment's place is faulted in first, by the decode pool's threads and this
            // one together; the move below is then a plain copy.
            if constexpr (std::is_trivially_copyable_v<T>)
                if (segment.size() * sizeof(T) >= kPopulateBytes)
                    populate_with_pool(reinterpret_cast<std::byte*>(all.data()) + all.size() * sizeof(T),
                                       segment.size() * sizeof(T));
            move_in_pieces(segment, all, segment.size() > kSegmentRows);
        }
        sealed_.clear();
        sealed_rows_ = 0;
        return all;
    }

    decode::ChunkView chunk_;
    std::optional<std::size_t> root_index_;
    std::vector<std::string> headers_;
    std::vector<std::vector<T>> sealed_;  // full segments, in arrival order
    std::size_t sealed_rows_ = 0;
    std::vector<T> rows_;                 // the segment being filled
    RootColumn root_;
    std::size_t chunk_count_ = 0;
    bool rows_rejected_ = false;
    std::size_t whole_bytes_ = kWholeBytes;
    bool whole_tried_ = false;
    bool whole_ = false;  // rows_ is the reserved vector, with room left
};

// One chunk's rows as T's decoder gives them, read through `scratch` (reused between
// chunks): the decode errors of decode_data_table_with_max, or the row decoder's.
template <class T, class Decoder = decode::RowDecoder<T>>
Result<std::vector<T>> decode_chunk_rows(proto::ResponseData chunk, std::size_t max_message_size,
                                         decode::ChunkView& scratch) {
    if (auto decoded = decode::decode_chunk_view(std::move(chunk), max_message_size, scratch); !decoded)
        return std::unexpected(std::move(decoded.error()));
    auto rows = Decoder::parse(scratch.table());
    if (!rows) {
        auto settled = scratch.settle_failure();
        if (!settled) return std::unexpected(std::move(settled.error()));
        if (!*settled) rows = Decoder::parse(scratch.table());
    }
    if (!rows) return std::unexpected(Error::from(std::move(rows.error())));
    return std::move(*rows);
}

// The whole stream as one band, or the first failure (stream, decode, drift, row
// decoder) with no rows. `rows_seen` becomes true once any folded chunk left rows; it is
// never reset, so after a failure it tells whether rows had arrived. The stream is
// released however the collection ends.
template <class T, class Decoder = decode::RowDecoder<T>, ResponseSource S>
Result<TypedBand<T>> collect_stream_typed(S stream, bool& rows_seen) {
    TypedCollect<T, Decoder> collect;
    const std::size_t max = stream.max_message_size();
    for (;;) {
        auto item = stream.next();
        if (!item) return std::unexpected(std::move(item.error()));
        if (!*item) return std::move(collect).finish();
        if (auto r = collect.accept(std::move(**item), max, rows_seen); !r) return std::unexpected(std::move(r.error()));
    }
}

}  // namespace corvexa::orva::stream
