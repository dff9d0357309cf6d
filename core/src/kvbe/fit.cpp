#include "corvexa/kvbe/fit.hpp"

namespace corvexa::kvbe::codec {
namespace {

constexpr std::uint8_t kMarkerRowByte = 0xCE;
constexpr std::uint8_t kEndField = 0xB;
constexpr std::uint8_t kJumpToFive = 0xC;
constexpr std::uint8_t kEndRow = 0xD;
constexpr std::uint8_t kNegative = 0xE;
constexpr std::size_t kJumpTarget = 5;
constexpr unsigned kMaxDigits = 10;

// The field being read. The value is accumulated as it goes, on unsigned 32-bit
// arithmetic so that more than 2^31 wraps instead of overflowing.
struct Field {
    std::uint32_t magnitude = 0;
    unsigned digits = 0;
    bool negative = false;

    bool empty() const noexcept { return digits == 0 && !negative; }
    std::int32_t value() const noexcept {
        return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
    }
};

void store(std::span<std::int32_t> out, std::size_t index, std::int32_t value) noexcept {
    if (index < out.size()) out[index] = value;
}

}  // namespace

std::size_t FitReader::read_changes(std::span<std::int32_t> out) noexcept {
    marker_row = false;
    row_ok = false;
    if (pos >= data.size()) return 0;

    if (data[pos] == kMarkerRowByte) {
        marker_row = true;
        for (++pos; pos < data.size(); ++pos) {
            const std::uint8_t b = data[pos];
            if ((b >> 4) == kEndRow || (b & 0x0F) == kEndRow) {
                ++pos;
                row_ok = true;
                return 0;
            }
        }
        return 0;
    }

    std::size_t j = 0;
    Field field;
    bool overflow = false;
    while (pos < data.size()) {
        const std::uint8_t byte = data[pos++];
        // The bytes most rows are made of, two digits, a digit ending its field and a field
        // end before a digit, are taken whole while the field has room for their digits;
        // every other byte goes nibble by nibble.
        const unsigned high = byte >> 4;
        const unsigned low = byte & 0x0F;
        if (high <= 9 && field.digits + 2 <= kMaxDigits) {
            if (low <= 9) {
                field.magnitude = field.magnitude * 100u + high * 10u + low;
                field.digits += 2;
                continue;
            }
            if (low == kEndField) {
                field.magnitude = field.magnitude * 10u + high;
                field.digits += 1;
                store(out, j++, field.value());
                field = {};
                continue;
            }
        } else if (high == kEndField && low <= 9) {
            store(out, j++, field.value());
            field = {low, 1, false};
            continue;
        }
        for (const std::uint8_t nibble : {static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>(byte & 0x0F)}) {
            if (nibble <= 9) {
                if (field.digits < kMaxDigits) {
                    field.magnitude = field.magnitude * 10u + nibble;
                    ++field.digits;
                } else {
                    overflow = true;
                }
                continue;
            }
            switch (nibble) {
                case kNegative: field.negative = true; break;
                case kEndField:
                    store(out, j++, field.value());
                    field = {};
                    break;
                case kJumpToFive:
                    store(out, j, field.value());
                    if (j + 1 < kJumpTarget) {
                        for (std::size_t k = j + 1; k < kJumpTarget; ++k) store(out, k, 0);
                        j = kJumpTarget;
                    } else {
                        ++j;
                    }
                    field = {};
                    break;
                case kEndRow:
                    store(out, j, field.value());
                    row_ok = !overflow;
                    return j + 1;
                default: break;  // 0xA and 0xF carry nothing
            }
        }
    }
    // Cut off before the row end: a pending field still counts, row_ok stays clear.
    if (field.empty()) return j;
    store(out, j, field.value());
    return j + 1;
}

}  // namespace corvexa::kvbe::codec
