#pragma once
// The account record of an Auvrel login and what its subscription tiers allow: tier codes
// 0 Free, 1 Value, 2 Standard and 3 Pro permit 1, 2, 4 and 8 concurrent historical
// requests. Any other code, and an absent one, is not a recognised tier.
#include <cstdint>
#include <optional>
#include <string>

namespace corvexa::auth {

struct AuthUser {
    std::optional<std::string> email;
    std::optional<std::int32_t> stock_subscription;
    std::optional<std::int32_t> options_subscription;
    std::optional<std::int32_t> indices_subscription;
    std::optional<std::int32_t> interest_rate_subscription;

    // 1 << the highest recognised tier code over the four asset classes (1 to 8). With no
    // recognised tier: 1, after a WARN event under corvexa::auth::auvrel.
    std::uint32_t max_concurrent_requests() const;
};

// The historical request concurrency of a connect: the configured count (0 counts as 1)
// when there is one, else 4 when the login carried no account record, else the account's
// max_concurrent_requests().
std::uint32_t request_concurrency(std::optional<std::uint32_t> configured, const std::optional<AuthUser>& user);

}  // namespace corvexa::auth
