#pragma once
// Subscription identities of the streaming client, as far as the core error type needs
// them; the streaming client extends these.
#include <cstdint>
#include <optional>
#include <string>

#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta {

enum class SubscriptionKind : std::uint8_t { Quote, Trade, OpenInterest, FullTrades, FullOpenInterest, MarketValue };

// One contract as the streaming protocol identifies it.
struct Contract {
    std::string symbol;
    kvbe::SecType sec_type = kvbe::SecType::Unknown;
    std::optional<std::int32_t> expiration;  // YYYYMMDD, options only
    std::optional<double> strike;
    std::optional<char32_t> right;           // 'C' or 'P'
};

struct FailedSubscription {
    SubscriptionKind kind;
    Contract contract;
};

}  // namespace corvexa::kesta
