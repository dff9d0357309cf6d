// A historical response chunk as the transport hands it over: ResponseData, its payload
// decompressed under a limit, the DataTable in full and through the lazy table view with
// a typed row decoder over it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvexa/kvbe/tick.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"

namespace {

// Small enough that an announced size over it is cheap to refuse, large enough for the seeds.
constexpr std::size_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::orva;
    const std::span<const std::uint8_t> bytes(data, size);
    auto response = proto::decode_response_data(bytes);
    if (!response) return 0;

    (void)decode::decode_data_table_with_max(*response, kLimit);
    decode::ChunkView scratch;
    (void)stream::decode_chunk_rows<corvexa::kvbe::QuoteTick>(*response, kLimit, scratch);
    (void)stream::decode_chunk_rows<corvexa::kvbe::TradeTick>(std::move(*response), kLimit, scratch);

    // The payload read on its own, as a chunk's table.
    (void)proto::decode_data_table(bytes);
    return 0;
}
