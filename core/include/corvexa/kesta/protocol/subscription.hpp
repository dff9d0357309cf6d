#pragma once
// What a subscription asks for: one kind of data for one contract, or one kind of data
// for every contract of a security type; and the message codes that carry the requests.
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta::protocol {

// Per-contract kinds. The unsubscribe code of a kind is its value plus 51.
enum class SubscriptionKind : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2, MarketValue = 3 };

// Whole-security-type kinds. Each matches the per-contract kind one higher in value.
enum class FullSubscriptionKind : std::uint8_t { Trades = 0, OpenInterest = 1 };

std::string_view debug_name(SubscriptionKind k) noexcept;      // "Quote", "Trade", ...
std::string_view debug_name(FullSubscriptionKind k) noexcept;  // "Trades", "OpenInterest"

kvbe::StreamMsgType subscribe_code(SubscriptionKind k) noexcept;    // Quote 21, Trade 22, OpenInterest 23, MarketValue 25
kvbe::StreamMsgType unsubscribe_code(SubscriptionKind k) noexcept;  // 51..=54
// Trades -> Trade, OpenInterest -> OpenInterest: the kind a full-stream subscription is
// recorded under, and whose codes it uses.
SubscriptionKind per_contract_kind(FullSubscriptionKind k) noexcept;

struct ContractSubscription {
    Contract contract;
    SubscriptionKind kind;
};

struct FullSubscription {
    FullSubscriptionKind kind;
    kvbe::SecType sec_type;
};

// A request value; which combinations the server accepts is checked where it is sent.
using Subscription = std::variant<ContractSubscription, FullSubscription>;

// Per-contract requests on a contract; the copy shares the contract's root text.
ContractSubscription quote(const Contract& c);
ContractSubscription trade(const Contract& c);
ContractSubscription open_interest(const Contract& c);
ContractSubscription market_value(const Contract& c);

}  // namespace corvexa::kesta::protocol
