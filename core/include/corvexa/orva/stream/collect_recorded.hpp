#pragma once
// A recorded response collected as a pull collects its live stream: each recorded message
// read as a ResponseData and handed, in order, to the collection a one-stream buffered
// pull feeds (collect_stream_in_order: ParallelCollect over ArrivalOrderCollect), so the
// chunks are decoded on the decode pool, straight into the rows' reserved vector, and no
// chunk's cells outlive its decode. Rows, columns, symbols and errors are those of
// merge_recorded_chunks followed by one decode of the joined table: rows before any header
// list are read under the list a later chunk brings, where a live pull fails at them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/gen/engine_rows.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/arrival_order_collect.hpp"
#include "corvexa/orva/stream/parallel_collect.hpp"
#include "corvexa/orva/stream/recorded.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::orva::stream {

// Why a recording gave no rows: a chunk that does not decode or breaks the header rule
// (the first such chunk, as merge_recorded_chunks reports it), or else the row decoder's
// error over the whole table.
using RecordedFailure = std::variant<RecordedChunkError, Error>;

// The recording's rows under decode::DEFAULT_MAX_MESSAGE_SIZE; `chunks` must stay valid
// until it returns. Nothing is kept once it fails. `stop` ends it as it ends a pull's
// collection, with util::cancelled_error().
template <class T, class Decoder = decode::RowDecoder<T>>
std::expected<Ticks<T>, RecordedFailure> collect_recorded_in_order(std::span<const std::span<const std::uint8_t>> chunks,
                                                                   const util::Stop& stop) {
    std::optional<Error> failed;
    {
        ParallelCollect<ArrivalOrderCollect<T, Decoder>> collect(UnnamedRows::ReadUnderLaterList);
        collect.stop_when(stop.token());
        VoidResult fed;
        for (const auto& bytes : chunks) {
            auto message = proto::decode_response_data(bytes);
            if (!message) {
                fed = fail(Error::config_internal(message.error().display()));
                break;
            }
            if (fed = collect.accept(std::move(*message), decode::DEFAULT_MAX_MESSAGE_SIZE); !fed) break;
        }
        if (fed) fed = collect.settle();
        if (fed) {
            Result<Ticks<T>> ticks = std::move(collect.sink()).finish();
            if (!ticks) return std::unexpected(RecordedFailure{std::move(ticks.error())});
            return std::move(*ticks);
        }
        failed = std::move(fed.error());
    }
    // The collection and what it held are gone; the chunks are read again one by one for
    // the first failing chunk's position and text, which the collection does not keep. A
    // refused allocation is no chunk's fault, nor is a stop.
    if (failed->is<Error::OutOfMemory>() || util::is_cancelled(*failed))
        return std::unexpected(RecordedFailure{std::move(*failed)});
    if (auto failure = first_recorded_failure(chunks)) return std::unexpected(RecordedFailure{std::move(*failure)});
    return std::unexpected(RecordedFailure{std::move(*failed)});
}

// The collection of every row type an endpoint returns is compiled once, in the generated
// engine sources, beside the live pull's own.
#define CORVEXA_RECORDED_OPERATIONS(PREFIX, Row)                                       \
    PREFIX template std::expected<Ticks<Row>, RecordedFailure> collect_recorded_in_order<Row>( \
        std::span<const std::span<const std::uint8_t>>, const util::Stop&);

#define CORVEXA_EXTERN_RECORDED_OPERATIONS(Row) CORVEXA_RECORDED_OPERATIONS(extern, kvbe::Row)
CORVEXA_FOR_EACH_ENGINE_ROW(CORVEXA_EXTERN_RECORDED_OPERATIONS)
#undef CORVEXA_EXTERN_RECORDED_OPERATIONS

}  // namespace corvexa::orva::stream
