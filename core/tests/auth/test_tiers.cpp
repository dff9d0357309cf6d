#include <gtest/gtest.h>

#include "corvexa/auth/tiers.hpp"
#include "corvexa/observability/log.hpp"

using namespace corvexa;
using auth::AuthUser;

namespace {

constexpr std::string_view kTarget = "corvexa::auth::auvrel";

AuthUser tiers(std::optional<int> stock, std::optional<int> options, std::optional<int> indices,
               std::optional<int> rates) {
    AuthUser u;
    u.stock_subscription = stock;
    u.options_subscription = options;
    u.indices_subscription = indices;
    u.interest_rate_subscription = rates;
    return u;
}

}  // namespace

TEST(SubscriptionTiers, HighestRecognisedTierDecides) {
    struct Case {
        AuthUser user;
        std::uint32_t requests;
        bool warns;
    };
    const std::optional<int> none;
    const Case cases[] = {
        {tiers(3, none, none, none), 8, false},
        {tiers(none, 1, 2, none), 4, false},  // the highest counts; classes do not add up
        {tiers(0, none, none, none), 1, false},  // Free is a recognised tier
        {tiers(0, none, none, 3), 8, false},
        {tiers(none, none, none, none), 1, true},
        {tiers(4, 7, -1, none), 1, true},  // codes outside 0..=3 are ignored
        {tiers(4, 2, none, INT32_MIN), 4, false},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        EXPECT_EQ(c.user.max_concurrent_requests(), c.requests);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(events[0].level, log::Level::Warn);
            EXPECT_EQ(events[0].target, kTarget);
            EXPECT_EQ(events[0].message,
                      "Auvrel auth reported no recognized subscription tier; defaulting to Free=1 concurrent request");
            EXPECT_TRUE(events[0].fields.empty());
        }
    }
}

TEST(SubscriptionTiers, ConfiguredConcurrencyWinsThenMissingAccountGivesFour) {
    log::Capture capture;
    const AuthUser unrecognised = tiers(9, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(auth::request_concurrency(0, unrecognised), 1u);
    EXPECT_EQ(auth::request_concurrency(16, unrecognised), 16u);
    EXPECT_EQ(capture.count(log::Level::Warn, kTarget), 0u);  // tiers not consulted

    EXPECT_EQ(auth::request_concurrency(std::nullopt, std::nullopt), 4u);
    EXPECT_EQ(auth::request_concurrency(std::nullopt, tiers(2, std::nullopt, std::nullopt, std::nullopt)), 4u);
    EXPECT_EQ(auth::request_concurrency(std::nullopt, unrecognised), 1u);
    EXPECT_EQ(capture.count(log::Level::Warn, kTarget), 1u);
}
