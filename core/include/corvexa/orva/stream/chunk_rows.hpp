#pragma once
// One chunk of a response read from its view into rows: the one reading every road gives
// its chunks (a pull folding them in order or decoding them apart, a band, each chunk of a
// streamed pull, a chunk read alone), so that the header rule, the order a failure is
// settled in and the refusal of memory are decided here once.
//
// The order: the chunk's own decode error first, then the header rule (ChunkHeaderDrift
// naming the chunk's position), then the row decoder's error. A lazily read chunk whose
// header list or rows fail is decoded in full before the failure stands
// (ChunkView::settle_failure): a malformed chunk reports its own error, and rows the lazy
// read could not take are read again from the full decode.
//
// The rows are read against the response's header list: the first non-empty one, which a
// later chunk repeats or leaves out. Rows before any list are read against none, so a
// record with required columns fails with MissingRequiredHeader naming that chunk's rows,
// whichever road of a pull reads them (a replay's collection reads them under a later
// list instead: ArrivalOrderCollect, UnnamedRows).
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/headers.hpp"
#include "corvexa/kvbe/tick_support.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"

namespace corvexa::orva::stream {

// The header list one response's chunks are read against: empty until a chunk with a
// non-empty list is read, then that list for good, with its root column.
class HeaderList {
public:
    const std::vector<std::string>& names() const noexcept { return names_; }
    bool fixed() const noexcept { return !names_.empty(); }
    std::optional<std::size_t> root() const noexcept { return root_; }

    // `names` fixed as the list unless one is fixed already or `names` is empty; whether it was.
    template <class S>
    bool fix(std::span<const S> names) {
        if (fixed() || names.empty()) return false;
        names_.assign(names.begin(), names.end());
        root_ = find_header(names_, "root");
        return true;
    }
    void clear() noexcept {
        names_.clear();
        root_.reset();
    }
    std::vector<std::string> take() && noexcept {
        root_.reset();
        return std::move(names_);
    }

private:
    std::vector<std::string> names_;
    std::optional<std::size_t> root_;
};

// Why a chunk gave no rows.
struct ChunkFailure {
    enum class Kind : std::uint8_t {
        Chunk,        // the chunk's own decode error: it is malformed
        Headers,      // its header list breaks the header rule
        Rows,         // the row decoder's error over a well-formed chunk true to the rule
        OutOfMemory,  // what reading it needed was refused; `error` is none (see ChunkRows::out_of_memory)
    };
    Kind kind;
    std::optional<Error> error;
    bool counted = true;    // the chunk passed the header rule
    std::size_t rows = 0;   // the chunk's rows, as its view counts them
};

template <class T, class Decoder = decode::RowDecoder<T>>
struct ChunkRows {
    // The chunk in `table` (read by decode_chunk_view; `chunk` its view when it was read
    // lazily, to settle a failure) at position `index` of its response, read against
    // `headers` into `place(n)`: a decode::RowsOut<T> for its n rows, asked for once it
    // holds to the header rule. `headers` is fixed by the chunk's own list when it is the
    // first with one. With a root column, its texts are captured: table.captured_texts()
    // after a read that succeeded. None on success.
    template <class Place>
    static std::optional<ChunkFailure> read(decode::TableView& table, decode::ChunkView* chunk, HeaderList& headers,
                                            std::size_t index, Place&& place) {
        return read_in(table, chunk, headers, &headers, index, place);
    }
    template <class Place>
    static std::optional<ChunkFailure> read(decode::ChunkView& chunk, HeaderList& headers, std::size_t index,
                                            Place&& place) {
        return read_in(chunk.table(), &chunk, headers, &headers, index, place);
    }
    // The same against a list fixed before (`headers` is only read, so chunks may be read
    // against it on several threads at once).
    template <class Place>
    static std::optional<ChunkFailure> read_fixed(decode::ChunkView& chunk, const HeaderList& headers,
                                                  std::size_t index, Place&& place) {
        return read_in(chunk.table(), &chunk, headers, nullptr, index, place);
    }

    // Room for `rows` rows of T was refused.
    static Error out_of_memory(std::size_t rows) {
        return Error::out_of_memory(rows * sizeof(T), rows, kvbe::TickTraits<T>::name);
    }

private:
    template <class Place>
    static std::optional<ChunkFailure> read_in(decode::TableView& table, decode::ChunkView* chunk,
                                               const HeaderList& headers, HeaderList* fixing, std::size_t index,
                                               Place& place) {
        const std::size_t rows = table.rows();
        try {
            if (auto drift = header_drift(headers.names(), table.headers(), index)) {
                if (chunk)
                    if (auto settled = chunk->settle_failure(); !settled)
                        return ChunkFailure{ChunkFailure::Kind::Chunk, std::move(settled.error()), false, rows};
                return ChunkFailure{ChunkFailure::Kind::Headers, Error::from(std::move(*drift)), false, rows};
            }
            if (fixing) (void)fixing->fix(table.headers());
            decode::RowsOut<T> out = place(rows);
            decode::DecodeStatus parsed = parse(table, headers, out);
            if (!parsed && chunk) {
                auto settled = chunk->settle_failure();
                if (!settled) return ChunkFailure{ChunkFailure::Kind::Chunk, std::move(settled.error()), true, rows};
                if (!*settled) parsed = parse(table, headers, out);  // the view now holds the full decode
            }
            if (!parsed)
                return ChunkFailure{ChunkFailure::Kind::Rows, Error::from(std::move(parsed.error())), true, rows};
            return std::nullopt;
        } catch (const std::bad_alloc&) {
            return ChunkFailure{ChunkFailure::Kind::OutOfMemory, std::nullopt, true, rows};
        }
    }

    // `table`'s rows written to `out` (as it was on failure), read against `headers` (lent,
    // never copied), the root column's texts captured when there is one.
    static decode::DecodeStatus parse(decode::TableView& table, const HeaderList& headers, decode::RowsOut<T> out) {
        table.set_headers(headers.names());
        if (const auto root = headers.root()) table.capture_texts(*root);
        if constexpr (Decoder::kWritesInto) {
            return Decoder::parse_into(table, out);
        } else {
            decode::TickRows<T> parsed = Decoder::parse(table);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            out.append(std::move(*parsed));
            return {};
        }
    }
};

// One chunk's rows as T's decoder gives them, read alone (the first chunk of a response)
// through `scratch`, reused between chunks: its decode errors, or the row decoder's.
template <class T, class Decoder = decode::RowDecoder<T>>
Result<TickVector<T>> decode_chunk_rows(proto::ResponseData chunk, std::size_t max_message_size,
                                         decode::ChunkView& scratch) {
    if (auto decoded = decode::decode_chunk_view(std::move(chunk), max_message_size, scratch); !decoded)
        return std::unexpected(std::move(decoded.error()));
    HeaderList headers;
    TickVector<T> rows;
    auto failed = ChunkRows<T, Decoder>::read(scratch, headers, 0, [&rows](std::size_t) { return decode::RowsOut<T>(rows); });
    if (!failed) return rows;
    if (!failed->error) return fail(ChunkRows<T, Decoder>::out_of_memory(failed->rows));
    return std::unexpected(std::move(*failed->error));
}

}  // namespace corvexa::orva::stream
