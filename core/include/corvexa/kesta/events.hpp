#pragma once
// The values that leave the streaming client: data events (ticks, prices already
// converted, contract already resolved, receive time stamped) and control events; the
// io thread's form of one decoded frame (also the content of one ring slot); and the
// commands of the io thread's queue.
//
// Events are self-contained and immutable once published: consumers read them by
// reference on any thread. An event owns its texts and bytes and holds one reference on
// its contract; copying a data event shares the contract, never copies it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta {

using ContractRef = std::shared_ptr<const protocol::Contract>;

// Data events. Prices are doubles (the frame's integer under its price type, 0.0 for
// price type 0); `ms_of_day` and `date` are as the frame sent them; `received_at_ns` is
// wall-clock nanoseconds since the Unix epoch when decoding of the frame began (0 when
// the clock read before the epoch).
namespace data {

struct Quote {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    std::int32_t bid_size = 0;
    std::int32_t bid_exchange = 0;
    double bid = 0.0;
    std::int32_t bid_condition = 0;
    std::int32_t ask_size = 0;
    std::int32_t ask_exchange = 0;
    double ask = 0.0;
    std::int32_t ask_condition = 0;
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

struct Trade {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    std::int32_t sequence = 0;
    std::int32_t condition = 0;
    std::int32_t size = 0;
    std::int32_t exchange = 0;
    double price = 0.0;
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

struct OpenInterest {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    std::int32_t open_interest = 0;
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

struct Ohlcvc {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;  // the frame's 32-bit value read as unsigned: 0..=4294967295
    std::int64_t count = 0;   // likewise
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

// The client's theoretical value of a contract that is not an index: the frame's bid and
// ask adjusted for size imbalance and spread, and their integer midpoint.
struct MarketValue {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    double market_bid = 0.0;
    double market_ask = 0.0;
    double market_price = 0.0;
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

// The market value of an index, which has no bid or ask.
struct IndexMarketValue {
    ContractRef contract;
    std::int32_t ms_of_day = 0;
    double market_price = 0.0;
    std::int32_t date = 0;
    std::uint64_t received_at_ns = 0;
};

}  // namespace data

// Control events, in their fixed order; there are exactly 16.
namespace control {

struct LoginSuccess { std::string permissions; };  // the server's opaque bundle; never log above TRACE
struct ContractAssigned { std::int32_t id = 0; ContractRef contract; };
struct ReqResponse { std::int32_t req_id = 0; std::uint8_t result = 0; };  // a StreamResponseType code 0..=3
struct MarketOpen {};
struct MarketClose {};
struct ServerError { std::string message; };
struct Disconnected { kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified; };
struct Reconnecting {
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
    std::uint32_t attempt = 0;  // 1-based
    std::uint64_t delay_ms = 0;  // the wait before the attempt
};
struct Reconnected {};
struct ReconnectsExhausted {
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
    std::uint32_t attempts = 0;  // consecutive attempts used; 0 when none was made
};
struct ParseError { std::string message; };
struct UnknownFrame { std::uint8_t code = 0; std::vector<std::uint8_t> payload; };
struct Connected {};
struct Ping { std::vector<std::uint8_t> payload; };
struct ReconnectedServer {};  // the server's own reconnect acknowledgement
struct Restart {};

}  // namespace control

struct StreamData {
    using Variant = std::variant<data::Quote, data::Trade, data::OpenInterest, data::Ohlcvc, data::MarketValue,
                                 data::IndexMarketValue>;
    Variant v;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    StreamData(V&& value) : v(std::forward<V>(value)) {}  // NOLINT: implicit from a variant alternative

    // A field-by-field copy sharing the same contract.
    StreamData clone() const { return *this; }
    const ContractRef& contract() const noexcept;
    std::uint64_t received_at_ns() const noexcept;
};

struct StreamControl {
    using Variant = std::variant<control::LoginSuccess, control::ContractAssigned, control::ReqResponse,
                                 control::MarketOpen, control::MarketClose, control::ServerError,
                                 control::Disconnected, control::Reconnecting, control::Reconnected,
                                 control::ReconnectsExhausted, control::ParseError, control::UnknownFrame,
                                 control::Connected, control::Ping, control::ReconnectedServer, control::Restart>;
    Variant v;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    StreamControl(V&& value) : v(std::forward<V>(value)) {}  // NOLINT: implicit from a variant alternative
};

static_assert(std::variant_size_v<StreamControl::Variant> == 16);

// What a consumer receives.
struct StreamEvent {
    std::variant<StreamData, StreamControl> v;

    StreamEvent(StreamData d) : v(std::move(d)) {}     // NOLINT: implicit
    StreamEvent(StreamControl c) : v(std::move(c)) {}  // NOLINT: implicit

    const StreamData* data() const noexcept { return std::get_if<StreamData>(&v); }
    const StreamControl* control() const noexcept { return std::get_if<StreamControl>(&v); }
};

// One decoded frame on the io thread, and the content of one ring slot. Data and Control
// are delivered as the StreamEvent with the same content; DecodeFailed (a data frame that
// did not decode) takes a slot like an event, and consumers skip it; Empty is a slot
// never written, skipped too. Default-constructed it is Empty.
struct KestaEventInternal {
    struct DecodeFailed {};
    struct Empty {};
    using Variant = std::variant<StreamData, StreamControl, DecodeFailed, Empty>;
    Variant v;

    KestaEventInternal() noexcept : v(Empty{}) {}
    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    KestaEventInternal(V&& value) : v(std::forward<V>(value)) {}  // NOLINT: implicit

    bool is_event() const noexcept { return v.index() < 2; }
    // The event of a Data or Control case (moved out), none for the markers.
    std::optional<StreamEvent> take_event() &&;
    // A copy as a consumer sees it, none for the markers.
    std::optional<StreamEvent> to_event() const;
};

// One entry of the io thread's command queue.
namespace io_command {
struct WriteFrame {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;  // at most 255 bytes
};
struct Shutdown {};  // write the stop frame and end the io thread
}  // namespace io_command

using IoCommand = std::variant<io_command::WriteFrame, io_command::Shutdown>;

}  // namespace corvexa::kesta
