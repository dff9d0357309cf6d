#include "corvexa/orva/stream/chunk.hpp"

#include <new>

#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "corvexa/orva/decode/text_runs.hpp"
#include "corvexa/orva/decode/transport.hpp"

namespace corvexa::orva::stream {

namespace {

template <class S>
std::optional<decode::DecodeError> drift(std::span<const std::string> expected, std::span<const S> chunk,
                                         std::size_t chunk_index) {
    if (expected.empty() || chunk.empty()) return std::nullopt;
    bool same = expected.size() == chunk.size();
    for (std::size_t i = 0; same && i < chunk.size(); ++i)
        same = expected[i].size() == chunk[i].size() && std::string_view(expected[i]) == std::string_view(chunk[i]);
    if (same) return std::nullopt;
    return decode::DecodeError{decode::DecodeError::ChunkHeaderDrift{chunk_index, join_headers(expected),
                                                                     join_headers(chunk)}};
}

}  // namespace

std::optional<decode::DecodeError> header_drift(std::span<const std::string> expected,
                                                std::span<const std::string> chunk, std::size_t chunk_index) {
    return drift(expected, chunk, chunk_index);
}

std::optional<decode::DecodeError> header_drift(std::span<const std::string> expected,
                                                std::span<const std::string_view> chunk, std::size_t chunk_index) {
    return drift(expected, chunk, chunk_index);
}

Result<proto::DataTable> decode_chunk(proto::ResponseData chunk, std::size_t max_message_size) {
    const std::size_t bytes = chunk.compressed_data.size();
    try {
        return decode::decode_data_table_with_max(std::move(chunk), max_message_size);
    } catch (const std::bad_alloc&) {
        return fail(decode::chunk_out_of_memory(bytes));
    }
}

Result<proto::DataTable> decode_chunk_checked(proto::ResponseData chunk, std::size_t max_message_size,
                                              std::optional<std::vector<std::string>>& expected_headers,
                                              std::size_t chunk_index) {
    auto table = decode_chunk(std::move(chunk), max_message_size);
    if (!table) return table;
    if (!expected_headers) {
        if (!table->headers.empty()) expected_headers = table->headers;
        return table;
    }
    if (auto drift = header_drift(*expected_headers, table->headers, chunk_index))
        return std::unexpected(Error::from(std::move(*drift)));
    return table;
}

ColumnPresence with_response_symbol(ColumnPresence presence, const proto::DataTable& table) {
    const auto column = find_header(table.headers, "root");
    if (!column) return presence;
    decode::TextRuns texts;
    for (const auto& row : table.data_table) {
        const std::string* t = decode::row_text(row, *column);
        texts.push(t ? std::optional<std::string_view>(*t) : std::nullopt);
    }
    RootColumn root;
    root.observe_chunk(0, texts);
    return std::move(root).attach(std::move(presence), table.data_table.size());
}

}  // namespace corvexa::orva::stream
