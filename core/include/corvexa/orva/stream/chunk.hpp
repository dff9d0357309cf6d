#pragma once
// One chunk of a historical response stream at a time: decode it, hold its headers to
// those of the first chunk that had any, and work out which record columns it carries.
//
// The header rule: the first decoded chunk with a non-empty header list fixes the list
// for the whole response; a later chunk must repeat it exactly (same count, names equal
// byte for byte, no alias, no trimming) or carry an empty list, which is read with the
// stored columns. Anything else is ChunkHeaderDrift.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kvbe/tick_support.hpp"
#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/extract.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/typed_band.hpp"

namespace corvexa::orva::stream {

// ChunkHeaderDrift when both lists are non-empty and differ, else none.
std::optional<decode::DecodeError> header_drift(std::span<const std::string> expected,
                                                std::span<const std::string> chunk, std::size_t chunk_index);
std::optional<decode::DecodeError> header_drift(std::span<const std::string> expected,
                                                std::span<const std::string_view> chunk, std::size_t chunk_index);

// The chunk's table under `max_message_size`, errors as the chunk decoder reports them
// (a refused allocation as decode::chunk_out_of_memory).
Result<proto::DataTable> decode_chunk(proto::ResponseData chunk, std::size_t max_message_size);

// decode_chunk plus the header rule. `expected_headers` belongs to one response stream:
// it starts empty and is set once, to a copy of the first non-empty list; a failed
// decode or a drift leaves it unchanged. `chunk_index` is the chunk's 0-based position,
// used only in the drift error.
Result<proto::DataTable> decode_chunk_checked(proto::ResponseData chunk, std::size_t max_message_size,
                                              std::optional<std::vector<std::string>>& expected_headers,
                                              std::size_t chunk_index);

// The presence with the table's symbol attached from its root column, as
// RootColumn::attach gives it; unchanged when there is no root column.
ColumnPresence with_response_symbol(ColumnPresence presence, const proto::DataTable& table);

// Which of T's columns the chunk carries, with the response's symbol(s). A record with
// a field named "symbol" (OptionContract) carries its own and gets none attached.
template <kvbe::WireColumns T>
ColumnPresence chunk_columns(const proto::DataTable& table) {
    return with_response_symbol(T::present_columns(table.headers), table);
}

}  // namespace corvexa::orva::stream
