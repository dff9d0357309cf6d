// A historical response chunk as the transport hands it over: ResponseData, its payload
// decompressed under a limit, the DataTable in full and through the lazy table view with
// a typed row decoder over it, and as the first chunk of a streamed pull.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "corvexa/kvbe/tick.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/client/typed_rows.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"
#include "corvexa/orva/stream/chunk_rows.hpp"

namespace {

// Small enough that an announced size over it is cheap to refuse, large enough for the seeds.
constexpr std::size_t kLimit = 1 << 20;

template <class Rows, class Ticks>
void same_answer(const Rows& read, const Ticks& whole) {
    if (read.has_value() != whole.has_value()) __builtin_trap();
    if (read ? *read != *whole : read.error().display() != corvexa::Error::from(whole.error()).display()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::orva;
    const std::span<const std::uint8_t> bytes(data, size);
    auto response = proto::decode_response_data(bytes);
    if (!response) return 0;

    const auto table = decode::decode_data_table_with_max(*response, kLimit);
    decode::ChunkView scratch;
    // One record of each reader family: the quote and trade columns, the combined trade and
    // quote row, the bar, the end-of-day report with its own number and date readers, and
    // the Greeks with their underlying columns.
    [&]<class... T>(std::type_identity<T>...) {
        (
            [&] {
                const auto rows = stream::decode_chunk_rows<T>(proto::ResponseData(*response), kLimit, scratch);
                // Read from its bytes, a table gives the rows or the error it gives decoded in full.
                if (table) {
                    auto view = decode::TableView::of(*table);
                    same_answer(rows, decode::RowDecoder<T>::parse(view));
                }
                // A streamed pull's chunk gives the rows, columns and error of the chunk typed whole.
                stream::StreamedChunks<T> streamed;
                const auto chunk = streamed.next(proto::ResponseData(*response), kLimit);
                const auto whole = table ? ticks_of_table<T>(*table) : corvexa::Result<corvexa::Ticks<T>>(std::unexpected(table.error()));
                if (chunk.has_value() != whole.has_value()) __builtin_trap();
                if (chunk ? chunk->rows != whole->rows || chunk->presence != whole->presence
                          : chunk.error().display() != whole.error().display())
                    __builtin_trap();
            }(),
            ...);
    }(std::type_identity<corvexa::kvbe::QuoteTick>{}, std::type_identity<corvexa::kvbe::TradeTick>{},
      std::type_identity<corvexa::kvbe::TradeQuoteTick>{}, std::type_identity<corvexa::kvbe::OhlcTick>{},
      std::type_identity<corvexa::kvbe::EodTick>{}, std::type_identity<corvexa::kvbe::GreeksAllTick>{});

    // The payload read on its own, as a chunk's table.
    (void)proto::decode_data_table(bytes);
    return 0;
}
