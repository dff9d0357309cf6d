#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvexa/kvbe/price.hpp"

using corvexa::kvbe::MAX_PRICE_TYPE;
using corvexa::kvbe::Price;
using corvexa::kvbe::PriceError;

namespace {

struct PriceCase {
    std::int32_t value;
    std::uint8_t price_type;
    double expected;
};

class PriceToF64 : public testing::TestWithParam<PriceCase> {};

TEST_P(PriceToF64, GivesTheDecimalPrice) {
    const auto& c = GetParam();
    const double got = Price{c.value, c.price_type}.to_f64();
    EXPECT_EQ(got, c.expected) << c.value << " type " << int{c.price_type};
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, PriceToF64, testing::Values(
    PriceCase{12345, 8, 123.45},
    PriceCase{12345, 10, 12345.0},
    PriceCase{12345, 11, 123450.0},
    PriceCase{12345, 19, 12345e9},
    PriceCase{-250, 7, -0.25},
    PriceCase{1, 1, 1e-9},
    PriceCase{0, 0, 0.0},
    PriceCase{-1, 0, 0.0},
    PriceCase{std::numeric_limits<std::int32_t>::max(), 0, 0.0},
    PriceCase{std::numeric_limits<std::int32_t>::min(), 19, -2147483648e9}));

// Dividing by 10^k is correctly rounded, so the result must equal the parse of the same
// decimal text. Multiplying by a reciprocal (0.01 instead of / 100) fails this for
// values as small as 3, so a random sweep over every scale catches it.
TEST(PriceConversion, MatchesTheParsedDecimalForEveryScale) {
    std::mt19937 rng(20240315);  // NOLINT(bugprone-random-generator-seed): a failure must repeat
    std::uniform_int_distribution<std::int32_t> any_value(std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max());
    std::vector<std::int32_t> values = {1, 3, 7, 35, 99, -13, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min()};
    for (int i = 0; i < 2000; ++i) values.push_back(any_value(rng));

    for (unsigned type = 1; type <= MAX_PRICE_TYPE; ++type) {
        for (const auto v : values) {
            const std::string text = std::to_string(v) + "e" + std::to_string(static_cast<int>(type) - 10);
            const Price price{v, static_cast<std::uint8_t>(type)};
            ASSERT_EQ(price.to_f64(), std::strtod(text.c_str(), nullptr)) << text;
        }
    }
}

TEST(PriceConversion, TypeAboveTheBoundGivesNanInsteadOfReadingPastTheTable) {
    EXPECT_TRUE(std::isnan(Price{5, MAX_PRICE_TYPE + 1}.to_f64()));
    EXPECT_TRUE(std::isnan(Price{5, 255}.to_f64()));
}

TEST(PriceConversion, IsUsableAtCompileTime) {
    static_assert(Price{12345, 8}.to_f64() == 123.45);
}

TEST(PriceErrorText, NamesTheTypeAndTheValidRange) {
    EXPECT_EQ(PriceError{20}.display(), "price_type 20 outside valid range [0, 19]");
    EXPECT_EQ(PriceError{-1}.display(), "price_type -1 outside valid range [0, 19]");
}

}  // namespace
