#pragma once
// Reader of FIT rows: signed 32-bit integers packed as 4-bit nibbles, two to a byte,
// high nibble first. Nibbles 0..9 are decimal digits; 0xB ends a field, 0xC ends a field
// and jumps to field 5 (the skipped fields are zero), 0xD ends the field and the row,
// 0xE marks the field negative, 0xA and 0xF are ignored. A row that starts with the byte
// 0xCE is a marker row without fields.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvexa::kvbe::codec {

// A cursor over borrowed bytes; the bytes must outlive it. One thread at a time.
struct FitReader {
    std::span<const std::uint8_t> data;
    // Index of the next byte to read. A caller reads rows until pos reaches data.size().
    std::size_t pos = 0;
    // Set by the last read_changes when it skipped a marker row.
    bool marker_row = false;
    // Set by the last read_changes when its row ended with 0xD and no field had more
    // than ten digits. A row cut off by the end of data leaves it clear.
    bool row_ok = false;

    // Reads the row at pos and returns its number of fields, which may exceed out.size():
    // field i is stored in out[i] only when it fits, and slots not written keep their
    // contents. A field is the decimal number of its first ten digits in wrapping 32-bit
    // arithmetic, negated if the field had 0xE; a field without digits is 0. A marker row,
    // or pos already at the end, returns 0 and writes nothing. Never reads past data and
    // never allocates.
    std::size_t read_changes(std::span<std::int32_t> out) noexcept;
};

}  // namespace corvexa::kvbe::codec
