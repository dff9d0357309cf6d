#pragma once
// Recorded response streams: the ResponseData messages of one call, kept as bytes, joined
// back into the one table the live stream would have read. Each chunk goes through the
// same chunk decoding and header rule as a live chunk (stream/chunk.hpp) under the fixed
// limit decode::DEFAULT_MAX_MESSAGE_SIZE, whatever a client is configured with. This
// one-chunk-at-a-time reading defines the result; collect_recorded.hpp gets it on the
// pull's road, and takes a failing chunk's position and text from here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::stream {

// Why a recording could not be joined, at the first chunk that failed.
struct RecordedChunkError {
    enum class Stage : std::uint8_t {
        Message,  // the bytes are not a ResponseData; `detail` is the Protobuf decode text
        Table,    // size check, decompression or DataTable decode; `detail` is the error's display text
        Headers,  // the header list differs from the first non-empty one; `detail` is
                  // "first [a,b] != chunk [c]" (names joined by ",")
    };
    Stage stage;
    std::size_t chunk;  // 0-based position in the recording
    std::string detail;
};

// One table: the headers of the first chunk that has any (none without such a chunk) and
// the rows of every chunk, in chunk order. A headerless chunk's rows are read under those
// headers. Stops at the first failing chunk; nothing of the chunks before it is kept.
std::expected<proto::DataTable, RecordedChunkError> merge_recorded_chunks(
    std::span<const std::span<const std::uint8_t>> chunks);

// The error merge_recorded_chunks gives for `chunks`, found without keeping any chunk's
// rows: none when every chunk decodes and keeps the header rule.
std::optional<RecordedChunkError> first_recorded_failure(std::span<const std::span<const std::uint8_t>> chunks);

}  // namespace corvexa::orva::stream
