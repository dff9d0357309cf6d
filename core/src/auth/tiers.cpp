#include "corvexa/auth/tiers.hpp"

#include <array>

#include "corvexa/observability/log.hpp"

namespace corvexa::auth {

namespace {

constexpr std::int32_t kHighestTier = 3;
constexpr std::uint32_t kRequestsWithoutAccount = 4;

}  // namespace

std::uint32_t AuthUser::max_concurrent_requests() const {
    std::optional<std::int32_t> best;
    for (const auto& code : std::array{stock_subscription, options_subscription, indices_subscription,
                                       interest_rate_subscription}) {
        if (code && *code >= 0 && *code <= kHighestTier && (!best || *code > *best)) best = code;
    }
    if (best) return 1u << *best;
    log::warn("corvexa::auth::auvrel",
              "Auvrel auth reported no recognized subscription tier; defaulting to Free=1 concurrent request");
    return 1;
}

std::uint32_t request_concurrency(std::optional<std::uint32_t> configured, const std::optional<AuthUser>& user) {
    if (configured) return *configured == 0 ? 1 : *configured;
    if (!user) return kRequestsWithoutAccount;
    return user->max_concurrent_requests();
}

}  // namespace corvexa::auth
