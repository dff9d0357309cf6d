#pragma once
// The chunks of one streamed response, each handed on as rows of its own as it arrives
// (stream(handler), stream_async): read through one chunk view, as a buffered pull reads
// its chunks, by T's row decoder, with no table of cells per chunk, and held to the
// header rule of chunk.hpp. Each chunk gives what reading it as a whole table gives
// (decode_chunk_checked, then ticks_of_table over that table with the first header list
// when it has none): the same rows, columns and response symbol, and on failure the same
// error.
//
// Nothing of a chunk stays with the thread that read it: its zstd output is a block lent
// for it alone (ChunkView::Output::Lent), and rows of plain bytes of a piece or more are
// written into a mapping of their own cut to them (util::fit_to_rows), whose pages join
// the kept row pages (util/kept/row_pages.hpp) once the rows are freed, wherever that is,
// and serve the next chunk's rows. Such sizes taken from malloc would leave its heaps
// holding what the largest chunks freed, at the top of each io thread's arena, which no
// trim hands back.
#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/util/release_pages.hpp"
#include "corvexa/util/uninit_allocator.hpp"

namespace corvexa::orva::stream {

template <class T, class Decoder = decode::RowDecoder<T>>
class StreamedChunks {
public:
    // The response's next chunk under `max_message_size`, as rows with the columns it
    // carries and the response's symbol, or its error: the chunk's own decode error, then
    // ChunkHeaderDrift naming its position, then the row decoder's; a refused allocation
    // is Error::OutOfMemory. The stream is to end at an error. A decode that sees its
    // thread's stop (decode/stop.hpp) throws decode::Stopped; nothing of the chunk is kept.
    Result<Ticks<T>> next(proto::ResponseData chunk, std::size_t max_message_size) {
        struct Release {
            decode::ChunkView& view;
            ~Release() { view.release_spare(); }
        } release{view_};
        return read(std::move(chunk), max_message_size, index_++);
    }

    // Rows of a chunk from this many bytes on go into a mapping of their own: below it a
    // mapping's pages would not be kept for the next chunk (util::unmap_rows), and malloc's
    // free lists serve such sizes without a page fault.
    static constexpr std::size_t kMappedRowBytes = std::size_t{1} << 20;

private:
    Result<Ticks<T>> read(proto::ResponseData chunk, std::size_t max, std::size_t index) {
        if (auto decoded = decode::decode_chunk_view(std::move(chunk), max, view_); !decoded)
            return std::unexpected(std::move(decoded.error()));
        if (expected_) {
            if (auto drift = header_drift(*expected_, view_.table().headers(), index)) {
                // A malformed chunk reports its own decode error, as decoding it whole does first.
                if (auto settled = view_.settle_failure(); !settled) return std::unexpected(std::move(settled.error()));
                return std::unexpected(Error::from(std::move(*drift)));
            }
        } else if (!view_.table().headers().empty()) {
            expected_.emplace(view_.table().headers().begin(), view_.table().headers().end());
        }
        const std::span<const std::string> headers =
            expected_ ? std::span<const std::string>(*expected_) : std::span<const std::string>();
        ColumnPresence presence = T::present_columns(headers);
        // A record with a field named "symbol" carries its own and gets none attached.
        const std::optional<std::size_t> root_column = find_header(headers, "root");
        const bool with_symbol = root_column.has_value() && !presence.contains("symbol");
        const std::size_t root = root_column.value_or(0);

        TickVector<T> rows;
        auto parse = [&] {
            decode::TableView& table = view_.table();
            table.set_headers(headers);
            if (with_symbol) table.capture_texts(root);
            return parse_rows(table, rows);
        };
        decode::DecodeStatus parsed;
        try {
            parsed = parse();
            if (!parsed) {
                // Settled: the failure stands, the chunk's own decode error, or the rows read
                // again from the chunk decoded in full.
                auto settled = view_.settle_failure();
                if (!settled) return std::unexpected(std::move(settled.error()));
                if (!*settled) parsed = parse();
            }
        } catch (const std::bad_alloc&) {
            const std::size_t n = view_.table().rows();
            return fail(Error::out_of_memory(n * sizeof(T), n, kvbe::TickTraits<T>::name));
        }
        if (!parsed) return std::unexpected(Error::from(std::move(parsed.error())));
        if (with_symbol)
            presence = with_response_symbol(std::move(presence),
                                            decode::response_symbol_of(view_.table().captured_texts()));
        return Ticks<T>{std::move(rows), std::move(presence)};
    }

    // `table`'s rows into `rows`, in a mapping of their own where they may be (see the top).
    static decode::DecodeStatus parse_rows(decode::TableView& table, TickVector<T>& rows) {
        rows = {};
        const std::size_t n = table.rows();
        if constexpr (kMappable) {
            if (n * sizeof(T) >= kMappedRowBytes && util::untouched_memory_is_free()) {
                if (std::optional<util::UninitVector<T>> place = mapping_for(n)) {
                    decode::DecodeStatus status =
                        Decoder::parse_into(table, decode::RowsOut<T>(std::span<T>(place->data(), n)));
                    if (status) rows = TickVector<T>::from_written(util::fit_to_rows(std::move(*place)));
                    return status;
                }
            }
        }
        decode::TickRows<T> parsed = Decoder::parse(table);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        rows = std::move(*parsed);
        return {};
    }

    // `n` unwritten rows in a mapping of the rows' allocator (a reservation, cut to them
    // once they are written); none where the system refuses it.
    static std::optional<util::UninitVector<T>> mapping_for(std::size_t n) {
        util::UninitVector<T> place;
        try {
            place.reserve(std::max(n, util::UninitAllocator<T>::kMappedBytes / sizeof(T)));
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        place.resize(n);  // writes nothing: the decoder writes every row
        return place;
    }

    static constexpr bool kMappable =
        Decoder::kWritesInto && std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

    decode::ChunkView view_{decode::ChunkView::Output::Lent};
    std::optional<std::vector<std::string>> expected_;
    std::size_t index_ = 0;
};

}  // namespace corvexa::orva::stream
