#include "corvexa/kesta/protocol/subscription.hpp"

namespace corvexa::kesta::protocol {

std::string_view debug_name(SubscriptionKind k) noexcept {
    switch (k) {
        case SubscriptionKind::Quote: return "Quote";
        case SubscriptionKind::Trade: return "Trade";
        case SubscriptionKind::OpenInterest: return "OpenInterest";
        case SubscriptionKind::MarketValue: return "MarketValue";
    }
    return "";
}

std::string_view debug_name(FullSubscriptionKind k) noexcept {
    return k == FullSubscriptionKind::Trades ? "Trades" : "OpenInterest";
}

kvbe::StreamMsgType subscribe_code(SubscriptionKind k) noexcept {
    switch (k) {
        case SubscriptionKind::Quote: return kvbe::StreamMsgType::Quote;
        case SubscriptionKind::Trade: return kvbe::StreamMsgType::Trade;
        case SubscriptionKind::OpenInterest: return kvbe::StreamMsgType::OpenInterest;
        case SubscriptionKind::MarketValue: return kvbe::StreamMsgType::MarketValue;
    }
    return kvbe::StreamMsgType::Quote;
}

kvbe::StreamMsgType unsubscribe_code(SubscriptionKind k) noexcept {
    return static_cast<kvbe::StreamMsgType>(static_cast<std::uint8_t>(k) + 51);
}

SubscriptionKind per_contract_kind(FullSubscriptionKind k) noexcept {
    return static_cast<SubscriptionKind>(static_cast<std::uint8_t>(k) + 1);
}

ContractSubscription quote(const Contract& c) { return {c, SubscriptionKind::Quote}; }
ContractSubscription trade(const Contract& c) { return {c, SubscriptionKind::Trade}; }
ContractSubscription open_interest(const Contract& c) { return {c, SubscriptionKind::OpenInterest}; }
ContractSubscription market_value(const Contract& c) { return {c, SubscriptionKind::MarketValue}; }

}  // namespace corvexa::kesta::protocol
