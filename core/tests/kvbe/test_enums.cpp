#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "corvexa/kvbe/enums.hpp"

using namespace corvexa::kvbe;

namespace {

TEST(RemoveReasonCodes, KnownCodesMapToTheirVariant) {
    for (std::uint16_t code = 0; code <= 18; ++code) {
        if (code == 10 || code == 11) continue;
        EXPECT_EQ(static_cast<int>(remove_reason_from_code(code)), code);
    }
    EXPECT_EQ(remove_reason_from_code(18), RemoveReason::InvalidCredentialsNullUser);
    EXPECT_EQ(debug_name(remove_reason_from_code(12)), "TooManyRequests");
}

TEST(RemoveReasonCodes, GapsAndUnknownCodesAreUnspecified) {
    for (const std::uint16_t code : {10, 11, 19, 255, 0x7FFF, 0x8000, 65535})
        EXPECT_EQ(remove_reason_from_code(code), RemoveReason::Unspecified) << code;
}

TEST(StreamMsgTypeCodes, ExactlyTheListedCodesAreRecognised) {
    const std::set<int> known = {0, 1, 2, 3, 4, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 51, 52, 53, 54};
    for (int code = 0; code <= 255; ++code) {
        const auto t = stream_msg_type_from_code(static_cast<std::uint8_t>(code));
        ASSERT_EQ(t.has_value(), known.contains(code)) << code;
        if (t) {
            EXPECT_EQ(static_cast<int>(*t), code);
            EXPECT_FALSE(debug_name(*t).empty()) << code;
        }
    }
    EXPECT_EQ(stream_msg_type_from_code(24), StreamMsgType::Ohlcvc);
    EXPECT_EQ(debug_name(StreamMsgType::RemoveMarketValue), "RemoveMarketValue");
}

TEST(StreamResponseTypeCodes, OnlyZeroToThree) {
    EXPECT_EQ(stream_response_type_from_code(0), StreamResponseType::Subscribed);
    EXPECT_EQ(stream_response_type_from_code(3), StreamResponseType::InvalidPerms);
    EXPECT_EQ(stream_response_type_from_code(4), std::nullopt);
    EXPECT_EQ(stream_response_type_from_code(-1), std::nullopt);
    EXPECT_EQ(debug_name(StreamResponseType::MaxStreamsReached), "MaxStreamsReached");
}

TEST(EnumTexts, DebugNamesAndCanonicalRights) {
    EXPECT_EQ(debug_name(SecType::Unknown), "Unknown");
    EXPECT_EQ(debug_name(SecType::Rate), "Rate");
    EXPECT_EQ(debug_name(RemoveReason::Unspecified), "Unspecified");
    EXPECT_EQ(canonical_text(OptionRight::Call), "call");
    EXPECT_EQ(canonical_text(OptionRight::Put), "put");
    EXPECT_EQ(canonical_text(OptionRight::Both), "both");
}

}  // namespace
