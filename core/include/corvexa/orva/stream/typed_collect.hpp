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
#include <concepts>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "corvexa/orva/decode/headers.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/typed_band.hpp"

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
        if (!rows_.empty()) rows_seen = true;
        return {};
    }

    // A chunk the caller read into `chunk` with decode::decode_chunk_view, folded as
    // accept() folds it.
    VoidResult fold(decode::ChunkView& chunk) { return fold_view(chunk.table(), &chunk); }

    // Whether the last fold failed in the row decoder, the chunk itself being well formed
    // and true to the header rule (chunk_count() then counts it).
    bool rows_rejected() const noexcept { return rows_rejected_; }

    TypedBand<T> finish() && { return {std::move(headers_), std::move(rows_), std::move(root_)}; }

    const std::vector<std::string>& headers() const noexcept { return headers_; }
    const std::vector<T>& rows() const noexcept { return rows_; }
    const RootColumn& root() const noexcept { return root_; }
    std::size_t chunk_count() const noexcept { return chunk_count_; }

private:
    // `table`'s header list is replaced by the stored one for the parse. `chunk` owns
    // `table` when it was read lazily: a failure then stands only once the rest of the
    // chunk decodes (a malformed chunk reports its decode error instead).
    VoidResult fold_view(decode::TableView& table, decode::ChunkView* chunk) {
        rows_rejected_ = false;
        if (auto drift = header_drift(headers_, table.headers(), chunk_count_)) {
            if (chunk)
                if (auto settled = chunk->settle_failure(); !settled) return std::unexpected(std::move(settled.error()));
            return std::unexpected(Error::from(std::move(*drift)));
        }
        if (headers_.empty() && !table.headers().empty()) {
            headers_.assign(table.headers().begin(), table.headers().end());
            root_index_ = decode::find_header(headers_, "root");
        }
        ++chunk_count_;

        const std::size_t before = rows_.size();
        decode::DecodeStatus parsed = parse_into_rows(table);
        if (!parsed && chunk) {
            auto settled = chunk->settle_failure();
            if (!settled) return std::unexpected(std::move(settled.error()));
            if (!*settled) parsed = parse_into_rows(table);  // `table` now holds the fully decoded chunk
        }
        if (!parsed) {
            rows_rejected_ = true;
            return std::unexpected(Error::from(std::move(parsed.error())));
        }

        if (root_index_ && table.rows() > 0) root_.observe_chunk(before, table.captured_texts());
        return {};
    }

    // The chunk's rows appended to rows_, straight into its storage when the decoder can
    // append; rows_ is unchanged on failure.
    decode::DecodeStatus parse_into_rows(decode::TableView& table) {
        table.set_headers(headers_);  // the stored list is lent, never copied
        if (root_index_) table.capture_texts(*root_index_);
        if constexpr (requires { Decoder::parse_into(table, rows_); }) {
            return Decoder::parse_into(table, rows_);
        } else {
            decode::TickRows<T> parsed = Decoder::parse(table);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            if (rows_.empty()) rows_ = std::move(*parsed);
            else rows_.insert(rows_.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
            return {};
        }
    }

    decode::ChunkView chunk_;
    std::optional<std::size_t> root_index_;
    std::vector<std::string> headers_;
    std::vector<T> rows_;
    RootColumn root_;
    std::size_t chunk_count_ = 0;
    bool rows_rejected_ = false;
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
