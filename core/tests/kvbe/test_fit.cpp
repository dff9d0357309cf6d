#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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

}  // namespace
