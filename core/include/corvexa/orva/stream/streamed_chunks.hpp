#pragma once
// The chunks of one streamed response, each handed on as rows of its own as it arrives
// (stream(handler), stream_async): read through one chunk view by the reading every road
// gives its chunks (ChunkRows, chunk_rows.hpp), with no table of cells per chunk. Each
// chunk gives what reading it as a whole table gives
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
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/chunk_rows.hpp"
#include "corvexa/orva/typed_band.hpp"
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
        const std::size_t index = index_++;
        if (auto unpacked = unpack(view_, std::move(chunk), max_message_size); !unpacked)
            return std::unexpected(std::move(unpacked.error()));
        return rows_of(view_, index);
    }

    // next() in two halves, for a reader that unpacks one chunk while it reads the rows of
    // the one before, each in a view of its own: the chunk's bytes into `view` (the chunk's
    // own decode error; its block given back then), and the rows of the chunk at `index`
    // from its view once every chunk before it has been read. Both may run on any thread;
    // one chunk's rows at a time, in the response's order, as each may settle the header
    // list the next ones are read against.
    VoidResult unpack(decode::ChunkView& view, proto::ResponseData chunk, std::size_t max_message_size) {
        VoidResult decoded = decode::decode_chunk_view(std::move(chunk), max_message_size, view);
        if (!decoded) view.release_spare();
        return decoded;
    }
    Result<Ticks<T>> rows_of(decode::ChunkView& view, std::size_t index) {
        struct Release {
            decode::ChunkView& view;
            ~Release() { view.release_spare(); }
        } release{view};
        return read(view, index);
    }

    // Rows of a chunk from this many bytes on go into a mapping of their own: below it a
    // mapping's pages would not be kept for the next chunk (util::unmap_rows), and malloc's
    // free lists serve such sizes without a page fault.
    static constexpr std::size_t kMappedRowBytes = std::size_t{1} << 20;

private:
    using Rows = ChunkRows<T, Decoder>;

    Result<Ticks<T>> read(decode::ChunkView& view, std::size_t index) {
        TickVector<T> rows;
        Mapping mapped;
        std::optional<ChunkFailure> failed = Rows::read(view, headers_, index, [&](std::size_t n) {
            if constexpr (kMappable) {
                if (n * sizeof(T) >= kMappedRowBytes && util::untouched_memory_is_free()) mapped = mapping_for(n);
                if (mapped) return decode::RowsOut<T>(std::span<T>(mapped->data(), n));
            }
            return decode::RowsOut<T>(rows);
        });
        if (failed) {
            if (!failed->error) return fail(Rows::out_of_memory(failed->rows));
            return std::unexpected(std::move(*failed->error));
        }
        if constexpr (kMappable)
            if (mapped) rows = TickVector<T>::from_written(util::fit_to_rows(std::move(*mapped)));
        ColumnPresence presence = T::present_columns(headers_.names());
        if (!headers_.root()) return Ticks<T>{std::move(rows), std::move(presence)};
        RootColumn root;
        root.observe_chunk(0, view.table().captured_texts());
        presence = std::move(root).attach(std::move(presence), rows.size());
        return Ticks<T>{std::move(rows), std::move(presence)};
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
    struct NoMapping {};
    // The mapping a chunk's rows are written into, when they are (see the top).
    using Mapping = std::conditional_t<kMappable, std::optional<util::UninitVector<T>>, NoMapping>;

    decode::ChunkView view_{decode::ChunkView::Output::Lent};
    HeaderList headers_;
    std::size_t index_ = 0;
};

}  // namespace corvexa::orva::stream
