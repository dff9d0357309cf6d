#include <gtest/gtest.h>

#include "auth/response_reader.hpp"

using namespace corvexa;
using auth::detail::read_auth_response;

namespace {

constexpr const char* kSession = "0a4eb91d-1790-4897-800a-5f99264b90ec";

std::string with_session(std::string rest) { return std::string(R"({"sessionId":")") + kSession + "\"" + rest; }

}  // namespace

TEST(AuthResponseReader, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
    const auto r = read_auth_response(std::string(R"(
        {"extra": {"deep": [1, {"x": [null, true]}], "sessionId": 5},
         "user": {"indicesSubscription": null, "stockSubscription": 3, "email": "a@b.c", "other": [1],
                  "optionsSubscription": -2147483648, "interestRateSubscription": 2147483647},
         "sessionCreated": "2024-01-01",
         "sessionId": ")") + kSession + "\", \"more\": 1.5e300}  \n\t");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->session_id.view(), kSession);
    EXPECT_EQ(r->session_created, "2024-01-01");
    ASSERT_TRUE(r->user.has_value());
    EXPECT_EQ(r->user->email, "a@b.c");
    EXPECT_EQ(r->user->stock_subscription, 3);
    EXPECT_EQ(r->user->options_subscription, INT32_MIN);
    EXPECT_EQ(r->user->interest_rate_subscription, INT32_MAX);
    EXPECT_FALSE(r->user->indices_subscription.has_value());

    const auto minimal = read_auth_response(with_session(R"(,"user":null,"sessionCreated":null})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_FALSE(minimal->user.has_value());
    EXPECT_FALSE(minimal->session_created.has_value());

    const auto empty_user = read_auth_response(with_session(R"(,"user":{}})"));
    ASSERT_TRUE(empty_user.has_value());
    ASSERT_TRUE(empty_user->user.has_value());
    EXPECT_FALSE(empty_user->user->stock_subscription.has_value());
}

TEST(AuthResponseReader, RejectsWhatTheStrictRulesForbid) {
    struct Case {
        std::string body;
        std::string_view reason_part;
    };
    const Case cases[] = {
        {"", "AuthResponse"},
        {"not json", "AuthResponse"},
        {"[]", "expected struct AuthResponse"},
        {"{}", "missing field `sessionId`"},
        {R"({"sessionId":null})", "sessionId"},
        {R"({"sessionId":42})", "sessionId"},
        {with_session(R"(,"sessionId":"x"})"), "duplicate field `sessionId` in struct AuthResponse"},
        {with_session(R"(,"user":{"email":null,"email":null}})"), "duplicate field `email` in struct AuthUser"},
        {with_session(R"(,"user":[]})"), "struct AuthUser"},
        {with_session(R"(,"user":{"stockSubscription":1.0}})"), "i32"},
        {with_session(R"(,"user":{"stockSubscription":"1"}})"), "i32"},
        {with_session(R"(,"user":{"stockSubscription":2147483648}})"), "expected i32"},
        {with_session(R"(,"user":{"stockSubscription":-2147483649}})"), "expected i32"},
        {with_session(R"(,"user":{"stockSubscription":18446744073709551616}})"), "i32"},
        {with_session(R"(,"sessionCreated":5})"), "string or null"},
        {with_session("} x"), "AuthResponse"},
        {with_session("}{}"), "AuthResponse"},
    };
    for (const auto& c : cases) {
        const auto r = read_auth_response(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_NE(r.error().find(c.reason_part), std::string::npos) << c.body << " -> " << r.error();
        EXPECT_EQ(r.error().find(kSession), std::string::npos) << r.error();
    }
}
