// A flat-file day blob as the server sends it: header, INDEX and DATA sections, each
// contract's FIT block decoded and its rows priced, as the pull to memory does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvexa/flatfiles/blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvexa::flatfiles;
    if (size == 0) return 0;
    // The first byte picks the security type, which sets the INDEX entry layout.
    const auto sec_type = static_cast<SecType>(data[0] % 3);
    const std::span<const std::uint8_t> blob(data + 1, size - 1);
    auto header = parse_header(blob);
    if (!header) return 0;
    auto sections = slice_sections(blob, *header);
    if (!sections) return 0;
    const auto cols = data_indices(header->fields, header->price_type_index);
    (void)walk_blob(*header, *sections, sec_type, corvexa::util::Stop::never(),
                    [&](const IndexEntry& entry, std::span<const std::int32_t> row) -> corvexa::VoidResult {
                        std::optional<std::int32_t> price_type;
                        if (header->price_type_index) price_type = row[*header->price_type_index];
                        auto decoded = FlatFileRow::from_decoded(entry, header->fields, row, cols, price_type);
                        if (!decoded) return corvexa::fail(std::move(decoded.error()));
                        return {};
                    });
    return 0;
}
