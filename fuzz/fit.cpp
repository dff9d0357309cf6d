// FIT rows read one after another until the data ends: every read must advance, and
// none may write beyond the slots it was given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvexa/kvbe/fit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how many slots a read gets (fields beyond them are counted only).
    const std::size_t slots = data[0] % 17;
    std::array<std::int32_t, 16> out{};
    corvexa::kvbe::codec::FitReader reader{std::span<const std::uint8_t>(data + 1, size - 1)};
    while (reader.pos < reader.data.size()) {
        const std::size_t before = reader.pos;
        (void)reader.read_changes(std::span<std::int32_t>(out.data(), std::min<std::size_t>(slots, out.size())));
        if (reader.pos <= before || reader.pos > reader.data.size()) std::abort();
    }
    return 0;
}
