#include "corvexa/kvbe/enums.hpp"

#include <array>
#include <span>

namespace corvexa::kvbe {
namespace {

template <class E>
struct Named {
    E value;
    std::string_view name;
};

constexpr Named<SecType> kSecTypes[] = {
    {SecType::Unknown, "Unknown"}, {SecType::Stock, "Stock"}, {SecType::Option, "Option"},
    {SecType::Index, "Index"},     {SecType::Rate, "Rate"},
};

constexpr Named<RemoveReason> kRemoveReasons[] = {
    {RemoveReason::InvalidCredentials, "InvalidCredentials"},
    {RemoveReason::InvalidLoginValues, "InvalidLoginValues"},
    {RemoveReason::InvalidLoginSize, "InvalidLoginSize"},
    {RemoveReason::GeneralValidationError, "GeneralValidationError"},
    {RemoveReason::TimedOut, "TimedOut"},
    {RemoveReason::ClientForcedDisconnect, "ClientForcedDisconnect"},
    {RemoveReason::AccountAlreadyConnected, "AccountAlreadyConnected"},
    {RemoveReason::SessionTokenExpired, "SessionTokenExpired"},
    {RemoveReason::InvalidSessionToken, "InvalidSessionToken"},
    {RemoveReason::FreeAccount, "FreeAccount"},
    {RemoveReason::TooManyRequests, "TooManyRequests"},
    {RemoveReason::NoStartDate, "NoStartDate"},
    {RemoveReason::LoginTimedOut, "LoginTimedOut"},
    {RemoveReason::ServerRestarting, "ServerRestarting"},
    {RemoveReason::SessionTokenNotFound, "SessionTokenNotFound"},
    {RemoveReason::ServerUserDoesNotExist, "ServerUserDoesNotExist"},
    {RemoveReason::InvalidCredentialsNullUser, "InvalidCredentialsNullUser"},
    {RemoveReason::Unspecified, "Unspecified"},
};

constexpr Named<StreamMsgType> kStreamMsgTypes[] = {
    {StreamMsgType::Credentials, "Credentials"},
    {StreamMsgType::SessionToken, "SessionToken"},
    {StreamMsgType::Info, "Info"},
    {StreamMsgType::Metadata, "Metadata"},
    {StreamMsgType::Connected, "Connected"},
    {StreamMsgType::Ping, "Ping"},
    {StreamMsgType::Error, "Error"},
    {StreamMsgType::Disconnected, "Disconnected"},
    {StreamMsgType::Reconnected, "Reconnected"},
    {StreamMsgType::Contract, "Contract"},
    {StreamMsgType::Quote, "Quote"},
    {StreamMsgType::Trade, "Trade"},
    {StreamMsgType::OpenInterest, "OpenInterest"},
    {StreamMsgType::Ohlcvc, "Ohlcvc"},
    {StreamMsgType::MarketValue, "MarketValue"},
    {StreamMsgType::Start, "Start"},
    {StreamMsgType::Restart, "Restart"},
    {StreamMsgType::Stop, "Stop"},
    {StreamMsgType::ReqResponse, "ReqResponse"},
    {StreamMsgType::RemoveQuote, "RemoveQuote"},
    {StreamMsgType::RemoveTrade, "RemoveTrade"},
    {StreamMsgType::RemoveOpenInterest, "RemoveOpenInterest"},
    {StreamMsgType::RemoveMarketValue, "RemoveMarketValue"},
};

// Whether each of the 256 codes names a message type of the table above: looked up for
// every frame read.
constexpr std::array<bool, 256> kKnownStreamMsgCodes = [] {
    std::array<bool, 256> known{};
    for (const auto& entry : kStreamMsgTypes) known[static_cast<std::uint8_t>(entry.value)] = true;
    return known;
}();

constexpr Named<StreamResponseType> kStreamResponseTypes[] = {
    {StreamResponseType::Subscribed, "Subscribed"},
    {StreamResponseType::Error, "Error"},
    {StreamResponseType::MaxStreamsReached, "MaxStreamsReached"},
    {StreamResponseType::InvalidPerms, "InvalidPerms"},
};

template <class E>
constexpr const Named<E>* find(std::span<const Named<E>> table, E value) noexcept {
    for (const auto& entry : table)
        if (entry.value == value) return &entry;
    return nullptr;
}

// A value outside the enumeration (only reachable through a cast) has no name.
template <class E>
constexpr std::string_view name_in(std::span<const Named<E>> table, E value) noexcept {
    const auto* entry = find(table, value);
    return entry ? entry->name : std::string_view{};
}

}  // namespace

RemoveReason remove_reason_from_code(std::uint16_t code) noexcept {
    // Codes are read unsigned from the wire; 0xFFFF lands on Unspecified like any other unknown code.
    if (code > 18 || code == 10 || code == 11) return RemoveReason::Unspecified;
    return static_cast<RemoveReason>(code);
}

std::optional<StreamMsgType> stream_msg_type_from_code(std::uint8_t code) noexcept {
    if (!kKnownStreamMsgCodes[code]) return std::nullopt;
    return static_cast<StreamMsgType>(code);
}

std::optional<StreamResponseType> stream_response_type_from_code(std::int32_t code) noexcept {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<StreamResponseType>(code);
}

std::string_view debug_name(SecType v) noexcept { return name_in<SecType>(kSecTypes, v); }
std::string_view debug_name(RemoveReason v) noexcept { return name_in<RemoveReason>(kRemoveReasons, v); }
std::string_view debug_name(StreamMsgType v) noexcept { return name_in<StreamMsgType>(kStreamMsgTypes, v); }
std::string_view debug_name(StreamResponseType v) noexcept {
    return name_in<StreamResponseType>(kStreamResponseTypes, v);
}

std::string_view canonical_text(OptionRight r) noexcept {
    switch (r) {
        case OptionRight::Call: return "call";
        case OptionRight::Put: return "put";
        case OptionRight::Both: return "both";
    }
    return {};
}

}  // namespace corvexa::kvbe
