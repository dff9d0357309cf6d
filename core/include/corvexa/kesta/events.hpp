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

#include "corvexa/gen/stream_events.hpp"
#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta {

// Data events (`data::Quote` ... `data::IndexMarketValue`, and `data::Variant` of them all)
// are generated from tools/tables/events.toml. Prices are doubles (the frame's integer
// under its price type, 0.0 for price type 0); `ms_of_day` and `date` are as the frame
// sent them; `received_at_ns` is wall-clock nanoseconds since the Unix epoch when
// decoding of the frame began (0 when the clock read before the epoch).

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
    using Variant = data::Variant;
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

    // Whether the event tells of the session's own life: its logins, its drops and
    // reconnects, their end for good, and the server's word on the connection and the
    // market day. A full ring never drops these. Answers to requests (contract
    // assignments, subscription results, their parse failures), pings and frames not
    // understood are dropped and counted as data is: the subscription tracking has taken
    // the answers before the ring, and a data event carries its contract itself.
    bool is_session_event() const noexcept { return kSessionEvent[v.index()]; }

private:
    static constexpr bool kSessionEvent[] = {
        true,   // LoginSuccess
        false,  // ContractAssigned
        false,  // ReqResponse
        true,   // MarketOpen
        true,   // MarketClose
        true,   // ServerError
        true,   // Disconnected
        true,   // Reconnecting
        true,   // Reconnected
        true,   // ReconnectsExhausted
        false,  // ParseError
        false,  // UnknownFrame
        true,   // Connected
        false,  // Ping
        true,   // ReconnectedServer
        true,   // Restart
    };
    static_assert(sizeof kSessionEvent / sizeof kSessionEvent[0] == std::variant_size_v<Variant>);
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
    // A session event (StreamControl::is_session_event): published into the ring's reserved slots.
    bool is_session_event() const noexcept {
        const auto* c = std::get_if<StreamControl>(&v);
        return c != nullptr && c->is_session_event();
    }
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
// Frames written one after the other with no flush between them: the requests of one
// subscribe_many, which take one place in the queue however many they are.
struct WriteFrames {
    std::vector<WriteFrame> frames;
};
struct Shutdown {};  // write the stop frame and end the io thread
}  // namespace io_command

using IoCommand = std::variant<io_command::WriteFrame, io_command::WriteFrames, io_command::Shutdown>;

}  // namespace corvexa::kesta
