// The hand-unrolled varint readers of the one-pass row read, against the message
// decoder's reader: the same value, the same length taken and the same failures, for
// every length a varint may have and for every way it may be cut short.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orva/decode/cell_wire.hpp"
#include "orva/proto/byte_readers.hpp"

using corvexa::orva::decode::cell_wire::Cursor;
using corvexa::orva::proto::detail::SpanReader;

namespace {

struct Read {
    bool ok = false;
    std::uint64_t value = 0;
    std::size_t taken = 0;
    bool operator==(const Read&) const = default;
};

std::string shown(const Read& r) {
    return r.ok ? std::to_string(r.value) + " in " + std::to_string(r.taken) + " bytes" : "failed";
}

Read by_message_reader(std::span<const std::uint8_t> bytes) {
    SpanReader r(bytes);
    Read out;
    out.ok = r.read_varint(out.value);
    out.taken = out.ok ? bytes.size() - r.remaining() : 0;
    return out;
}

// The readers are always inlined, so each is called directly rather than through a pointer.
enum class Which { Varint, Short, Value };

template <Which W>
Read by_cursor(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    Read out;
    if constexpr (W == Which::Varint) out.ok = c.varint(out.value);
    else if constexpr (W == Which::Short) out.ok = c.varint_short(out.value);
    else out.ok = c.varint_value(out.value);
    if (out.ok) out.taken = static_cast<std::size_t>(c.p - bytes.data());
    else {
        EXPECT_EQ(c.p, bytes.data()) << "a failed read moved the cursor";
        out.value = 0;
    }
    return out;
}

// `length` bytes of varint: every byte but the last with its continuation bit, the payload
// bits from `fill` (so that each byte's bits are seen in the value), then a byte that
// follows the varint and must not be read.
std::vector<std::uint8_t> encoded(std::size_t length, std::uint8_t fill, std::uint8_t last) {
    std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(0x80 | fill));
    bytes.back() = last;
    bytes.push_back(0x7F);
    return bytes;
}

}  // namespace

TEST(CellWireVarints, EveryLengthAndEveryCutAsTheMessageReaderReadsThem) {
    const auto readers = {
        std::pair{"varint", &by_cursor<Which::Varint>},
        std::pair{"varint_short", &by_cursor<Which::Short>},
        std::pair{"varint_value", &by_cursor<Which::Value>},
    };
    struct Shape {
        const char* name;
        std::uint8_t fill, last;
    };
    // The last byte decides the tenth byte's overflow: 0x01 fits in 64 bits, 0x02 does not;
    // a continuation bit there makes the varint longer than ten bytes.
    const Shape shapes[] = {
        {"all bits set", 0x7F, 0x01},
        {"alternating bits", 0x55, 0x01},
        {"zero payload (not the shortest form)", 0x00, 0x00},
        {"a top byte past 64 bits", 0x7F, 0x02},
        {"a top byte of 0x7F", 0x12, 0x7F},
    };
    std::size_t agreed_ok = 0;
    for (const Shape& shape : shapes) {
        for (std::size_t length = 1; length <= 11; ++length) {
            const std::vector<std::uint8_t> whole = encoded(length, shape.fill, shape.last);
            // Whole (with a byte after it that is not the varint's), then cut before each of
            // its bytes.
            std::vector<std::span<const std::uint8_t>> inputs{std::span<const std::uint8_t>(whole)};
            for (std::size_t cut = 0; cut < length; ++cut) inputs.emplace_back(whole.data(), cut);
            for (const std::span<const std::uint8_t> bytes : inputs) {
                const Read want = by_message_reader(bytes);
                if (want.ok) ++agreed_ok;
                for (const auto& [name, read] : readers) {
                    const Read got = read(bytes);
                    EXPECT_EQ(got, want) << name << ", " << shape.name << ", " << length << " bytes, " << bytes.size()
                                         << " given: " << shown(got) << " against " << shown(want);
                }
            }
        }
    }
    // Not a vacuous comparison: lengths 1 to 9 read whole in every shape, the tenth in three.
    EXPECT_EQ(agreed_ok, 5u * 9u + 3u);
}
