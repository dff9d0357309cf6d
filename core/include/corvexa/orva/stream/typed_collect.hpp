#pragma once
// Drains one historical response stream into the typed rows of one record type: every
// chunk is decoded under the stream's size cap and read into rows by the one reading of
// every road (ChunkRows, chunk_rows.hpp: the header rule, T's row decoder against the first
// header list), and the rows appended, while the root column's symbols are tracked. A band
// yields all of its rows or none.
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
#include "corvexa/orva/stream/chunk_rows.hpp"
#include "corvexa/orva/stream/row_places.hpp"
#include "corvexa/orva/stream/row_store.hpp"
#include "corvexa/orva/typed_band.hpp"
#include "corvexa/util/kept/budget.hpp"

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

    TypedBand<T> finish() && { return {std::move(headers_).take(), std::move(rows_).take(), std::move(root_)}; }
    // finish() for a pull: the memory its rows are put together in may be refused, which
    // fails it with Error::OutOfMemory naming their bytes and count.
    Result<TypedBand<T>> finish_pull() && {
        const std::size_t rows = rows_.size();
        try {
            util::bound_parts_by_pull(rows * sizeof(T));
            return std::move(*this).finish();
        } catch (const std::bad_alloc&) {
            return fail(Rows::out_of_memory(rows));
        }
    }

    const std::vector<std::string>& headers() const noexcept { return headers_.names(); }
    // The same with its root column, for decode_apart.
    const HeaderList& header_list() const noexcept { return headers_; }
    // Its chunk view's spare buffer pages handed back (ChunkView::release_spare).
    void release_spare() noexcept { chunk_.release_spare(); }
    std::size_t row_count() const noexcept { return rows_.size(); }
    const RootColumn& root() const noexcept { return root_; }
    std::size_t chunk_count() const noexcept { return chunk_count_; }

    // A chunk decoded away from the collection, on any thread, once the header list is
    // fixed (headers_fixed()): everything fold_view would find, ready to be folded in order.
    struct Decoded {
        std::optional<Error> failure;  // the chunk's error, if any
        bool counted = true;           // it passed the header rule (chunk_count() counts it)
        // Decoding it could not allocate what it needed (then `failure` is empty): its
        // error is made where it is folded, since making it here could fail the same way.
        bool out_of_memory = false;
        std::size_t refused_rows = 0;   // its rows, when they were known
        std::size_t refused_bytes = 0;  // its compressed bytes
        bool headers_differ = false;   // the failure is its header list against the fixed one
        bool rows_rejected = false;    // the failure is the row decoder's
        TickVector<T> rows;
        // Instead of `rows`: the chunk's rows were decoded into their place among the
        // collection's rows (RowPlaces), `placed_rows` of them from `placed`.
        T* placed = nullptr;
        std::size_t placed_rows = 0;
        // When the band has a root column: the chunk's own, observed alone (one text for
        // every row, the usual case, so a waiting chunk holds no text per row).
        RootColumn root;
        // The chunk's whole table when its rows were rejected (or the error taking it gave):
        // a collection that reads rejected rows again takes them from here.
        std::optional<Result<proto::DataTable>> rejected_table;
    };

    // What decode_apart gives for a chunk whose decoding could not allocate; allocates nothing.
    static Decoded refused_for_memory(std::size_t rows, std::size_t compressed_bytes) noexcept {
        Decoded refused;
        refused.counted = false;
        refused.out_of_memory = true;
        refused.refused_rows = rows;
        refused.refused_bytes = compressed_bytes;
        return refused;
    }

    bool headers_fixed() const noexcept { return headers_.fixed(); }

    // Where the rows are held (RowStore); for a test to limit the reservation.
    RowStore<T>& rows() noexcept { return rows_; }

    // The places decode_apart may decode its rows into: this collection's, for as long as
    // it lives; none when its rows cannot be placed.
    RowPlaces* row_places() noexcept { return kPlaceable ? rows_.places() : nullptr; }

    // `chunks` chunks lent to be decoded apart and not folded yet announce `table_bytes` of
    // tables between them. Once the collection has two chunks or more, those counted, the
    // row store may reserve room for their rows now (RowStore::expect), so that they are
    // decoded into their places. A pull of a single chunk keeps its rows in a vector of
    // their own size, as folding it would.
    void expect_rows(std::size_t table_bytes, std::size_t chunks) {
        if constexpr (kPlaceable)
            if (chunk_count_ + chunks >= 2) rows_.expect(table_bytes);
    }

    // Fixes `headers`, the header list of the chunk about to be lent first, as the one the
    // chunks are read against: what folding that chunk would store. False (nothing
    // changed) when the list is already fixed or `headers` is empty.
    bool adopt_headers(std::span<const std::string_view> headers) { return headers_.fix(headers); }
    // Undoes adopt_headers() while no chunk has been folded: the next chunk fixes the list.
    void forget_headers() noexcept {
        if (chunk_count_ == 0) headers_.clear();
    }

    // What folding `chunk` at position `index` would find, against the fixed `headers`
    // (this collection's header_list(), which must stay alive and unchanged meanwhile).
    // `scratch` is the calling thread's; the result borrows nothing from it. With `places`
    // (the collection's row_places()) the rows go into their place when it is known.
    // `chunk` is only read, and must stay alive until this returns. With `spent` (the
    // chunk's own message bytes, which the caller gives up), those bytes are freed as soon
    // as the chunk is unpacked, when its rows are read from the view's own bytes: a zstd
    // chunk's message is not held beside its output while the rows are read.
    // A refused allocation is the chunk's failure (out_of_memory), which fold_decoded makes
    // OutOfMemory naming its rows (or its bytes while it was being decompressed).
    static Decoded decode_apart(const proto::ResponseData& chunk, std::size_t max_message_size,
                                const HeaderList& headers, std::size_t index, decode::ChunkView& scratch,
                                RowPlaces* places = nullptr, proto::MessageBytes* spent = nullptr) {
        const std::size_t message_bytes = chunk.compressed_data.size();
        std::size_t rows = 0;
        try {
            return decode_apart_in(chunk, max_message_size, headers, index, scratch, places, spent, message_bytes,
                                   rows);
        } catch (const std::bad_alloc&) {
            return refused_for_memory(rows, message_bytes);
        }
    }

    // Folds a chunk decode_apart decoded, exactly as accept() would have folded it (its
    // rejected_table stays with `chunk`).
    VoidResult fold_decoded(Decoded& chunk, bool& rows_seen) {
        rows_rejected_ = false;
        if (chunk.out_of_memory)
            return fail(chunk.refused_rows > 0 ? Rows::out_of_memory(chunk.refused_rows)
                                               : decode::chunk_out_of_memory(chunk.refused_bytes));
        if (!chunk.counted) return std::unexpected(std::move(*chunk.failure));
        ++chunk_count_;
        if (chunk.failure) {
            rows_rejected_ = chunk.rows_rejected;
            return std::unexpected(std::move(*chunk.failure));
        }
        const std::size_t before = row_count();
        const std::size_t rows = chunk.placed ? chunk.placed_rows : chunk.rows.size();
        root_.observe_chunk(before, rows, std::move(chunk.root));
        if (chunk.placed) {
            if (!rows_.take_placed(chunk.placed, chunk.placed_rows))
                return std::unexpected(Error::config_internal("rows decoded out of their place"));
        } else {
            try {
                rows_.append(std::move(chunk.rows));
            } catch (const std::bad_alloc&) {
                return fail(Rows::out_of_memory(before + rows));
            }
        }
        record_count(rows);
        if (row_count() > 0) rows_seen = true;
        return {};
    }

private:
    using Rows = ChunkRows<T, Decoder>;

    // `chunk` owns `table` when it was read lazily: a failure then stands only once the
    // rest of the chunk decodes (a malformed chunk reports its decode error instead).
    VoidResult fold_view(decode::TableView& table, decode::ChunkView* chunk) {
        rows_rejected_ = false;
        const std::size_t before = row_count();
        std::size_t placed = 0;
        std::optional<ChunkFailure> failed = Rows::read(table, chunk, headers_, chunk_count_, [&](std::size_t n) {
            placed = n;
            return rows_.tail_for(n);
        });
        if (failed) {
            if (failed->counted) ++chunk_count_;
            if (!failed->error) return fail(Rows::out_of_memory(before + failed->rows));
            rows_rejected_ = failed->kind == ChunkFailure::Kind::Rows;
            return std::unexpected(std::move(*failed->error));
        }
        ++chunk_count_;
        rows_.commit(placed);
        if (headers_.root() && table.rows() > 0) root_.observe_chunk(before, table.captured_texts());
        record_count(row_count() - before);
        return {};
    }

    // decode_apart's work; `message_bytes` is the chunk's message size, taken before `spent`
    // may free it, and `rows` is set to the chunk's row count once it is decoded.
    static Decoded decode_apart_in(const proto::ResponseData& chunk, std::size_t max_message_size,
                                   const HeaderList& headers, std::size_t index, decode::ChunkView& scratch,
                                   RowPlaces* places, proto::MessageBytes* spent, std::size_t message_bytes,
                                   std::size_t& rows) {
        Decoded out;
        if (auto decoded = decode::decode_chunk_view_in_place(chunk, max_message_size, scratch); !decoded) {
            out.failure = std::move(decoded.error());
            out.counted = false;
            return out;
        }
        if (spent != nullptr && scratch.owns_bytes()) proto::MessageBytes().swap(*spent);
        decode::TableView& table = scratch.table();
        rows = table.rows();
        std::optional<ChunkFailure> failed = Rows::read_fixed(scratch, headers, index, [&](std::size_t n) {
            if constexpr (kPlaceable)
                if (places) out.placed = static_cast<T*>(places->record(index, n, true));
            if (out.placed) {
                out.placed_rows = n;
                return decode::RowsOut<T>(std::span<T>(out.placed, n));
            }
            out.rows.reserve(n);
            return decode::RowsOut<T>(out.rows);
        });
        if (failed) {
            if (!failed->error) return refused_for_memory(failed->rows, message_bytes);
            out.failure = std::move(*failed->error);
            out.counted = failed->counted;
            out.headers_differ = failed->kind == ChunkFailure::Kind::Headers;
            out.rows_rejected = failed->kind == ChunkFailure::Kind::Rows;
            out.rows = {};
            out.placed = nullptr;
            if (out.rows_rejected) out.rejected_table = scratch.take_table();
            return out;
        }
        if (headers.root()) out.root.observe_chunk(0, table.captured_texts());
        return out;
    }

    // The row count of the chunk just folded, for the places of the chunks after it.
    void record_count(std::size_t rows) {
        if constexpr (kPlaceable) (void)rows_.places()->record(chunk_count_ - 1, rows, false);
    }

    // Whether chunks may be decoded straight into their place among the rows held: rows
    // that are plain bytes (each generated decoder's unit asserts its record is), and a
    // decoder that writes into a place.
    static constexpr bool kPlaceable = Decoder::kWritesInto && RowStore<T>::kReservable;

    decode::ChunkView chunk_;
    HeaderList headers_;
    RowStore<T> rows_;
    RootColumn root_;
    std::size_t chunk_count_ = 0;
    bool rows_rejected_ = false;
};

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
        if (!*item) return std::move(collect).finish_pull();
        if (auto r = collect.accept(std::move(**item), max, rows_seen); !r) return std::unexpected(std::move(r.error()));
    }
}

}  // namespace corvexa::orva::stream
