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

// What a full ring does with an event (see kesta/ring.hpp). Each control event states its
// own as `kRing`, so a new event must choose one and a moved one keeps its own.
enum class RingClass : std::uint8_t {
    // Dropped and counted as data is: answers to requests (the subscription tracking has
    // taken them before the ring, and a data event carries its contract itself), pings,
    // frames not understood.
    Droppable,
    // The server's word, whatever its name: every frame the server sends that the session
    // must not lose to data (the market day, its own state, its `Connected` and
    // `Reconnected`, which it may send at any time, any number of times): reserved slots,
    // then a wait for room, bounded; past the bound the oldest of these gives way.
    Server,
    // What the library makes of the session's own life, and only that: its logins, drops,
    // reconnects and their end. Reserved slots, then a wait for room that never gives way
    // to the server's word. Bounded by the session's connections.
    Session,
};

// Control events, in their fixed order; there are exactly 16.
namespace control {

struct LoginSuccess {
    static constexpr RingClass kRing = RingClass::Session;
    std::string permissions;  // the server's opaque bundle; never log above TRACE
};
struct ContractAssigned {
    static constexpr RingClass kRing = RingClass::Droppable;
    std::int32_t id = 0;
    ContractRef contract;
};
struct ReqResponse {
    static constexpr RingClass kRing = RingClass::Droppable;
    std::int32_t req_id = 0;
    std::uint8_t result = 0;  // a StreamResponseType code 0..=3
};
struct MarketOpen { static constexpr RingClass kRing = RingClass::Server; };
struct MarketClose { static constexpr RingClass kRing = RingClass::Server; };
struct ServerError {
    static constexpr RingClass kRing = RingClass::Server;
    std::string message;
};
struct Disconnected {
    static constexpr RingClass kRing = RingClass::Session;
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
};
struct Reconnecting {
    static constexpr RingClass kRing = RingClass::Session;
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
    std::uint32_t attempt = 0;  // 1-based
    std::uint64_t delay_ms = 0;  // the wait before the attempt
};
struct Reconnected { static constexpr RingClass kRing = RingClass::Session; };
struct ReconnectsExhausted {
    static constexpr RingClass kRing = RingClass::Session;
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
    std::uint32_t attempts = 0;  // consecutive attempts used; 0 when none was made
};
struct ParseError {
    static constexpr RingClass kRing = RingClass::Droppable;
    std::string message;
};
struct UnknownFrame {
    static constexpr RingClass kRing = RingClass::Droppable;
    std::uint8_t code = 0;
    std::vector<std::uint8_t> payload;
};
struct Connected { static constexpr RingClass kRing = RingClass::Server; };
struct Ping {
    static constexpr RingClass kRing = RingClass::Droppable;
    std::vector<std::uint8_t> payload;
};
// The server's own reconnect acknowledgement.
struct ReconnectedServer { static constexpr RingClass kRing = RingClass::Server; };
struct Restart { static constexpr RingClass kRing = RingClass::Server; };

}  // namespace control

namespace detail {
// The classes of a variant's alternatives in its order, read off each type: a type without
// `kRing` does not compile, and a reordered variant moves each class with its type.
template <class>
struct RingClasses;
template <class... E>
struct RingClasses<std::variant<E...>> {
    static constexpr RingClass of[] = {E::kRing...};
};
}  // namespace detail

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

    // What a full ring does with the event: its type's own `kRing`.
    RingClass ring_class() const noexcept { return detail::RingClasses<Variant>::of[v.index()]; }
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
    // What a full ring does with it: a control event's own class (StreamControl::ring_class),
    // Droppable for data and the markers.
    RingClass ring_class() const noexcept {
        const auto* c = std::get_if<StreamControl>(&v);
        return c != nullptr ? c->ring_class() : RingClass::Droppable;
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
