#include <gtest/gtest.h>

#include <thread>

#include "corvexa/util/random_id.hpp"
#include "corvexa/util/ring.hpp"

using namespace corvexa::util;

TEST(RandomId, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
    std::string other_thread;
    std::thread([&] { other_thread = random_id::random_id_hex(); }).join();
    const std::string a = random_id::random_id_hex(), b = random_id::random_id_hex();
    for (const std::string& id : {a, b, other_thread}) {
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(a, b);
    EXPECT_NE(a, other_thread);
}

TEST(ValidateUuid, AcceptsEveryCaseAndReportsTheFirstFault) {
    struct Case { std::string text; const char* error; };  // error null: accepted
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", nullptr},
        {"ABCDEF01-2345-6789-ABCD-EF0123456789", nullptr},
        {"AbCdEf01-2345-f789-0bCd-eF0123456789", nullptr},
        {"123e4567-e89b-12d3-a456-42661417400", "uuid length must be 36"},
        {"123e4567-e89b-12d3-a456-4266141740000", "uuid length must be 36"},
        {"", "uuid length must be 36"},
        // Length counts bytes: 36 characters with one two-byte character are 37 bytes.
        {"123e4567-e89b-12d3-a456-42661417400\xc3\xa9", "uuid length must be 36"},
        {"123e4567-e89b-12d3-a456-4266141740\xc3\xa9", "uuid non-hex char"},
        {"123e45670e89b-12d3-a456-426614174000", "uuid hyphen offset"},
        {"g23e4567-e89b-12d3-a456-426614174000", "uuid non-hex char"},
        {"123-4567-e89b-12d3-a456-426614174000", "uuid non-hex char"},  // misplaced hyphen at 3 comes first
        {"123e4567-e89b-12d3-a456-42661417400g", "uuid non-hex char"},
        {"123e4567-e89b-12d3-a456x426614174000", "uuid hyphen offset"},
    };
    for (const Case& c : cases) {
        const auto r = random_id::validate_uuid_format(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->data(), c.text.data());  // the caller's text, not a copy
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), std::string_view(c.error)) << c.text;
        }
    }
}

TEST(CheckRingSize, BoundsThenPowerOfTwo) {
    struct Case { std::size_t n; const char* error; };
    const Case cases[] = {
        {64, nullptr},
        {131072, nullptr},
        {16777216, nullptr},
        {0, "ring_size 0 is below the minimum of 64"},
        {63, "ring_size 63 is below the minimum of 64"},
        {32, "ring_size 32 is below the minimum of 64"},
        {16777217, "ring_size 16777217 is above the maximum of 16777216"},
        {33554432, "ring_size 33554432 is above the maximum of 16777216"},
        {65, "ring_size 65 must be a power of two; nearest valid value is 128"},
        {100, "ring_size 100 must be a power of two; nearest valid value is 128"},
        {1000, "ring_size 1000 must be a power of two; nearest valid value is 1024"},
        {16777215, "ring_size 16777215 must be a power of two; nearest valid value is 16777216"},
    };
    for (const Case& c : cases) {
        const auto r = ring::check_ring_size(c.n);
        if (c.error == nullptr) {
            EXPECT_EQ(r, c.n);
        } else {
            ASSERT_FALSE(r.has_value()) << c.n;
            EXPECT_EQ(r.error(), std::string_view(c.error));
        }
    }
}
