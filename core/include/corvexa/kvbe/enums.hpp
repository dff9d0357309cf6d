#pragma once
// Wire enumerations shared by the streaming and flat-file protocols.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvexa::kvbe {

// Security type of a contract. Wire codes 0..=3; Unknown never travels.
enum class SecType : std::int32_t { Unknown = -1, Stock = 0, Option = 1, Index = 2, Rate = 3 };

// Why the streaming server dropped or refused a connection (u16 big-endian on the wire).
enum class RemoveReason : std::int16_t {
    InvalidCredentials = 0, InvalidLoginValues = 1, InvalidLoginSize = 2, GeneralValidationError = 3,
    TimedOut = 4, ClientForcedDisconnect = 5, AccountAlreadyConnected = 6, SessionTokenExpired = 7,
    InvalidSessionToken = 8, FreeAccount = 9, TooManyRequests = 12, NoStartDate = 13,
    LoginTimedOut = 14, ServerRestarting = 15, SessionTokenNotFound = 16, ServerUserDoesNotExist = 17,
    InvalidCredentialsNullUser = 18, Unspecified = -1,
};

// Message code byte of every streaming frame.
enum class StreamMsgType : std::uint8_t {
    Credentials = 0, SessionToken = 1, Info = 2, Metadata = 3, Connected = 4, Ping = 10, Error = 11,
    Disconnected = 12, Reconnected = 13, Contract = 20, Quote = 21, Trade = 22, OpenInterest = 23,
    Ohlcvc = 24, MarketValue = 25, Start = 30, Restart = 31, Stop = 32, ReqResponse = 40,
    RemoveQuote = 51, RemoveTrade = 52, RemoveOpenInterest = 53, RemoveMarketValue = 54,
};

// Result code of a ReqResponse frame (big-endian i32 on the wire).
enum class StreamResponseType : std::uint8_t { Subscribed = 0, Error = 1, MaxStreamsReached = 2, InvalidPerms = 3 };

enum class OptionRight : std::uint8_t { Call = 0, Put = 1, Both = 2 };

// Codes 0..=9 and 12..=18 give their variant; every other code gives Unspecified.
RemoveReason remove_reason_from_code(std::uint16_t code) noexcept;
// A known StreamMsgType for the code, or none.
std::optional<StreamMsgType> stream_msg_type_from_code(std::uint8_t code) noexcept;
std::optional<StreamResponseType> stream_response_type_from_code(std::int32_t code) noexcept;

// Debug names: the variant names ("Stock", "TooManyRequests", "Ohlcvc", ...).
std::string_view debug_name(SecType v) noexcept;
std::string_view debug_name(RemoveReason v) noexcept;
std::string_view debug_name(StreamMsgType v) noexcept;
std::string_view debug_name(StreamResponseType v) noexcept;
// Canonical request texts: "call", "put", "both".
std::string_view canonical_text(OptionRight r) noexcept;

}  // namespace corvexa::kvbe
