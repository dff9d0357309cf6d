#include "corvexa/orva/stream/recorded.hpp"

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk.hpp"

namespace corvexa::orva::stream {

namespace {

RecordedChunkError table_failure(const Error& error, std::size_t chunk) {
    if (const decode::DecodeError* d = decode::decode_error_of(error)) {
        if (const auto* drift = std::get_if<decode::DecodeError::ChunkHeaderDrift>(&d->v))
            return {RecordedChunkError::Stage::Headers, chunk,
                    "first [" + drift->first + "] != chunk [" + drift->chunk + "]"};
    }
    return {RecordedChunkError::Stage::Table, chunk, error.display()};
}

// Each chunk's table in order to `take(table)`, up to the first failing chunk.
template <class Take>
std::optional<RecordedChunkError> read_recorded_chunks(std::span<const std::span<const std::uint8_t>> chunks,
                                                       std::optional<std::vector<std::string>>& headers, Take take) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto message = proto::decode_response_data(chunks[i]);
        if (!message) return RecordedChunkError{RecordedChunkError::Stage::Message, i, message.error().display()};
        auto table = decode_chunk_checked(std::move(*message), decode::DEFAULT_MAX_MESSAGE_SIZE, headers, i);
        if (!table) return table_failure(table.error(), i);
        take(std::move(*table));
    }
    return std::nullopt;
}

}  // namespace

std::expected<proto::DataTable, RecordedChunkError> merge_recorded_chunks(
    std::span<const std::span<const std::uint8_t>> chunks) {
    std::optional<std::vector<std::string>> headers;
    std::vector<proto::DataValueList> rows;
    auto append = [&rows](proto::DataTable table) {
        rows.insert(rows.end(), std::make_move_iterator(table.data_table.begin()),
                    std::make_move_iterator(table.data_table.end()));
    };
    if (auto failure = read_recorded_chunks(chunks, headers, append)) return std::unexpected(std::move(*failure));
    proto::DataTable merged;
    if (headers) merged.headers = std::move(*headers);
    merged.data_table = std::move(rows);
    return merged;
}

std::optional<RecordedChunkError> first_recorded_failure(std::span<const std::span<const std::uint8_t>> chunks) {
    std::optional<std::vector<std::string>> headers;
    return read_recorded_chunks(chunks, headers, [](proto::DataTable) {});
}

}  // namespace corvexa::orva::stream
