#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "corvexa/kvbe/fit.hpp"

using corvexa::kvbe::codec::FitReader;

namespace {

constexpr std::int32_t kUntouched = 0x5A5A5A5A;

struct RowCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> fields;  // what read_changes stores, in order
    std::size_t count;                 // what read_changes returns
    std::size_t pos;                   // pos after the call
    bool row_ok;
    std::size_t slots = 12;
};

class FitRow : public testing::TestWithParam<RowCase> {};

TEST_P(FitRow, ReadsOneRow) {
    const auto& c = GetParam();
    FitReader reader{c.bytes};
    std::vector<std::int32_t> out(c.slots, kUntouched);

    EXPECT_EQ(reader.read_changes(out), c.count);
    EXPECT_EQ(reader.pos, c.pos);
    EXPECT_EQ(reader.row_ok, c.row_ok);
    EXPECT_FALSE(reader.marker_row);

    std::vector<std::int32_t> expected = c.fields;
    expected.resize(c.slots, kUntouched);
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FitRow, testing::Values(
    RowCase{"TwoFields", {0x12, 0xB3, 0x4D}, {12, 34}, 2, 3, true},
    RowCase{"LeadingMinus", {0xE1, 0x2B, 0x5D}, {-12, 5}, 2, 3, true},
    RowCase{"MinusAfterDigit", {0x5E, 0x6B, 0x7D}, {-56, 7}, 2, 3, true},
    RowCase{"EmptyFieldsAreZero", {0xBB, 0x1D}, {0, 0, 1}, 3, 2, true},
    RowCase{"OnlyRowEnd", {0xDF}, {0}, 1, 1, true},
    RowCase{"RowEndAfterFieldEndAddsZero", {0x1B, 0xDF}, {1, 0}, 2, 2, true},
    RowCase{"JumpFillsZerosUpToFour", {0x1C, 0x7D}, {1, 0, 0, 0, 0, 7}, 6, 2, true},
    RowCase{"RowStartingWithJump", {0xC7, 0xDF}, {0, 0, 0, 0, 0, 7}, 6, 2, true},
    RowCase{"JumpAtIndexFourActsLikeFieldEnd", {0x1B, 0x2B, 0x3B, 0x4B, 0x5C, 0x7D}, {1, 2, 3, 4, 5, 7}, 6, 6, true},
    RowCase{"JumpPastIndexFourActsLikeFieldEnd", {0x1B, 0x2B, 0x3B, 0x4B, 0x5B, 0x6C, 0x7D}, {1, 2, 3, 4, 5, 6, 7}, 7, 7, true},
    RowCase{"FillerNibblesIgnored", {0x1A, 0x2F, 0xB3, 0xDF}, {12, 3}, 2, 4, true},
    RowCase{"LowNibbleOfRowEndNotRead", {0x1B, 0xD5}, {1, 0}, 2, 2, true},
    RowCase{"RowEndStopsBeforeNextRow", {0x7D, 0x8D}, {7}, 1, 1, true},
    RowCase{"TenNinesWrap", {0x99, 0x99, 0x99, 0x99, 0x99, 0xDF}, {1'410'065'407}, 1, 6, true},
    RowCase{"TwoToThe31Wraps", {0x21, 0x47, 0x48, 0x36, 0x48, 0xDF}, {-2'147'483'648}, 1, 6, true},
    RowCase{"NegatedMinimumWraps", {0xE2, 0x14, 0x74, 0x83, 0x64, 0x8D}, {-2'147'483'648}, 1, 6, true},
    RowCase{"ElevenDigitsKeepTenAndSpoilTheRow", {0x12, 0x34, 0x56, 0x78, 0x90, 0x1B, 0xDF}, {1'234'567'890, 0}, 2, 7, false},
    RowCase{"CutOffAfterDigits", {0x12, 0xB3, 0x4F}, {12, 34}, 2, 3, false},
    RowCase{"CutOffAfterMinus", {0x12, 0xBE}, {12, 0}, 2, 2, false},
    RowCase{"CutOffAfterFieldEnd", {0x12, 0xBF}, {12}, 1, 2, false},
    RowCase{"EmptyData", {}, {}, 0, 0, false},
    RowCase{"MoreFieldsThanSlots", {0x1B, 0x2B, 0x3B, 0x4D}, {1, 2}, 4, 4, true, 2},
    RowCase{"NoSlots", {0x1B, 0x2C, 0x3D}, {}, 6, 3, true, 0}),
    [](const auto& info) { return info.param.name; });

TEST(FitReader, SkipsAMarkerRowThenReadsTheNext) {
    const std::array<std::uint8_t, 6> bytes = {0xCE, 0x12, 0xB3, 0x4D, 0x56, 0xDF};
    FitReader reader{bytes};
    std::array<std::int32_t, 4> out{};

    EXPECT_EQ(reader.read_changes(out), 0u);
    EXPECT_TRUE(reader.marker_row);
    EXPECT_TRUE(reader.row_ok);
    EXPECT_EQ(reader.pos, 4u);
    EXPECT_EQ(out, (std::array<std::int32_t, 4>{}));

    EXPECT_EQ(reader.read_changes(out), 1u);
    EXPECT_FALSE(reader.marker_row);
    EXPECT_TRUE(reader.row_ok);
    EXPECT_EQ(out[0], 56);
    EXPECT_EQ(reader.pos, bytes.size());

    // At the end: nothing read, both flags cleared.
    EXPECT_EQ(reader.read_changes(out), 0u);
    EXPECT_FALSE(reader.marker_row);
    EXPECT_FALSE(reader.row_ok);
    EXPECT_EQ(reader.pos, bytes.size());
}

TEST(FitReader, UnterminatedMarkerRowRunsToTheEnd) {
    const std::array<std::uint8_t, 3> bytes = {0xCE, 0x12, 0x34};
    FitReader reader{bytes};
    std::array<std::int32_t, 2> out{};
    EXPECT_EQ(reader.read_changes(out), 0u);
    EXPECT_TRUE(reader.marker_row);
    EXPECT_FALSE(reader.row_ok);
    EXPECT_EQ(reader.pos, bytes.size());
}

// A flat-file block is rows back to back; the overflow of one row must not leak into the next.
TEST(FitReader, ReadsConsecutiveRowsIndependently) {
    const std::array<std::uint8_t, 9> bytes = {0x12, 0x34, 0x56, 0x78, 0x90, 0x1D, 0xE7, 0xB8, 0xDF};
    FitReader reader{bytes};
    std::array<std::int32_t, 3> out{};

    EXPECT_EQ(reader.read_changes(out), 1u);
    EXPECT_FALSE(reader.row_ok);
    EXPECT_EQ(out[0], 1'234'567'890);

    out = {};
    EXPECT_EQ(reader.read_changes(out), 2u);
    EXPECT_TRUE(reader.row_ok);
    EXPECT_EQ(out, (std::array<std::int32_t, 3>{-7, 8, 0}));
    EXPECT_EQ(reader.pos, bytes.size());
}

// The rules read one nibble at a time, as the header states them. The reader takes the
// common bytes whole; its answer, position, flags and every slot must agree with these on
// any bytes.
struct ModelRow {
    std::size_t count = 0;
    std::size_t pos = 0;
    bool row_ok = false;
    bool marker_row = false;
};

ModelRow model_read(const std::vector<std::uint8_t>& data, std::size_t pos, std::vector<std::int32_t>& out) {
    ModelRow r{0, pos, false, false};
    if (pos >= data.size()) return r;
    if (data[pos] == 0xCE) {
        r.marker_row = true;
        for (++r.pos; r.pos < data.size(); ++r.pos)
            if ((data[r.pos] >> 4) == 0xD || (data[r.pos] & 0xF) == 0xD) {
                ++r.pos;
                r.row_ok = true;
                return r;
            }
        return r;
    }
    std::size_t j = 0;
    std::uint32_t mag = 0;
    unsigned digits = 0;
    bool neg = false, overflow = false;
    const auto put = [&](std::size_t i, std::uint32_t v) {
        if (i < out.size()) out[i] = static_cast<std::int32_t>(v);
    };
    const auto value = [&] { return neg ? 0u - mag : mag; };
    while (r.pos < data.size()) {
        const std::uint8_t byte = data[r.pos++];
        for (const unsigned n : {unsigned(byte >> 4), unsigned(byte & 0xF)}) {
            if (n <= 9) {
                if (digits < 10) {
                    mag = mag * 10 + n;
                    ++digits;
                } else {
                    overflow = true;
                }
            } else if (n == 0xE) {
                neg = true;
            } else if (n == 0xB || n == 0xC || n == 0xD) {
                put(j, value());
                if (n == 0xD) {
                    r.row_ok = !overflow;
                    r.count = j + 1;
                    return r;
                }
                if (n == 0xC && j + 1 < 5) {
                    for (std::size_t k = j + 1; k < 5; ++k) put(k, 0);
                    j = 5;
                } else {
                    ++j;
                }
                mag = 0;
                digits = 0;
                neg = false;
            }
        }
    }
    const bool pending = digits > 0 || neg;
    if (pending) put(j, value());
    r.count = pending ? j + 1 : j;
    return r;
}

TEST(FitReader, AgreesWithTheNibbleRulesOnRandomBytes) {
    std::mt19937 rng(20261227);  // NOLINT(bugprone-random-generator-seed): a failure must repeat
    // Mostly digits and field ends, as rows are, with every other nibble mixed in; long
    // runs of digits reach the ten-digit limit.
    constexpr std::uint8_t kNibbles[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 3, 5, 7, 9, 0xB, 0xB, 0xB, 0xB, 0xE, 0xC, 0xD, 0xD, 0xA, 0xF};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kNibbles) - 1), length(0, 40), slots(0, 14);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> data(length(rng));
        for (auto& b : data) b = static_cast<std::uint8_t>(kNibbles[pick(rng)] << 4 | kNibbles[pick(rng)]);
        if (!data.empty() && round % 16 == 0) data[0] = 0xCE;
        if (round % 8 == 1)
            for (auto& b : data) b = b >> 4 <= 9 ? static_cast<std::uint8_t>((b & 0xF0) | (b & 0x0F) % 10) : b;
        const std::size_t n = slots(rng);
        FitReader reader{data};
        std::size_t model_pos = 0;
        do {
            std::vector<std::int32_t> got(n, kUntouched), want(n, kUntouched);
            const ModelRow m = model_read(data, model_pos, want);
            ASSERT_EQ(reader.read_changes(got), m.count) << "round " << round;
            ASSERT_EQ(reader.pos, m.pos) << "round " << round;
            ASSERT_EQ(reader.row_ok, m.row_ok) << "round " << round;
            ASSERT_EQ(reader.marker_row, m.marker_row) << "round " << round;
            ASSERT_EQ(got, want) << "round " << round;
            model_pos = m.pos;
        } while (reader.pos < data.size());
    }
}

}  // namespace
