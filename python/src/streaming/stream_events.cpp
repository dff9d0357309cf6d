#include "streaming/stream_events.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

namespace data = kesta::data;
namespace control = kesta::control;
using kesta::protocol::Contract;

// Registered for forward compatibility; this build never produces one.
struct UnknownControl {};

// The contract of a data event, built anew on every read of `contract`.
struct PyContractRef {
    Contract value;
};

std::string_view sec_type_upper(kvbe::SecType s) noexcept {
    switch (s) {
        case kvbe::SecType::Stock: return "STOCK";
        case kvbe::SecType::Option: return "OPTION";
        case kvbe::SecType::Index: return "INDEX";
        case kvbe::SecType::Rate: return "RATE";
        default: return "UNKNOWN";
    }
}

std::optional<double> strike_dollars(const Contract& c) {
    if (!c.strike_thousandths) return std::nullopt;
    return static_cast<double>(*c.strike_thousandths) / 1000.0;
}

std::optional<std::string> right_text(const Contract& c) {
    if (!c.is_call) return std::nullopt;
    return std::string(*c.is_call ? "C" : "P");
}

template <class T, class F>
std::string some(const std::optional<T>& v, F&& show) {
    return v ? "Some(" + show(*v) + ")" : std::string("None");
}

std::string contract_ref_repr(const Contract& c) {
    const auto num = [](auto v) { return fmt::format("{}", v); };
    // A present strike keeps its decimal point.
    const auto strike = [](double v) {
        std::string s = text::format_f64(v);
        if (s.find_first_of(".ni") == std::string::npos) s += ".0";
        return s;
    };
    return fmt::format("ContractRef(symbol={}, sec_type={}, expiration={}, right={}, strike={}, strike_thousandths={})",
                       text::debug_quote(c.root()), text::debug_quote(sec_type_upper(c.sec_type)),
                       some(c.expiration, num), some(right_text(c), [](const std::string& s) {
                           return text::debug_quote(s);
                       }),
                       some(strike_dollars(c), strike), some(c.strike_thousandths, num));
}

std::int32_t reason_code(kvbe::RemoveReason r) noexcept { return static_cast<std::int32_t>(static_cast<std::int16_t>(r)); }

std::string reason_name(kvbe::RemoveReason r) {
    const auto low = static_cast<std::uint16_t>(reason_code(r) & 0xffff);
    return std::string(kvbe::debug_name(kvbe::remove_reason_from_code(low)));
}

std::int32_t clamp_i32(std::uint32_t v) noexcept {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

nb::bytes to_bytes(const std::vector<std::uint8_t>& v) { return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }

std::string f(double v) { return text::format_f64(v); }
std::string q(const std::string& s) { return text::debug_quote(s); }

// One read-only class with its `kind` and repr; the fields are added by the caller.
template <class T, class Repr>
nb::class_<T> event_class(nb::module_& m, const char* name, const char* kind, Repr repr) {
    nb::class_<T> cls(m, name, nb::is_final());
    cls.def_prop_ro("kind", [kind](const T&) { return kind; });
    cls.def("__repr__", repr);
    export_name(m, name);
    return cls;
}

template <class T>
void with_contract(nb::class_<T>& cls) {
    cls.def_prop_ro("contract", [](const T& e) {
        return PyContractRef{e.contract ? *e.contract : Contract::plain("", kvbe::SecType::Unknown)};
    });
}

template <class T>
void with_reason(nb::class_<T>& cls) {
    cls.def_prop_ro("reason", [](const T& e) { return reason_code(e.reason); });
    cls.def_prop_ro("reason_name", [](const T& e) { return reason_name(e.reason); });
}

template <class T>
nb::class_<T> fixed_class(nb::module_& m, const char* name, const char* kind) {
    return event_class<T>(m, name, kind, [name](const T&) { return std::string(name) + "()"; });
}

// The Python object of a data or control event: its alternative copied from a const
// event, moved out of an rvalue one.
template <class Event>
nb::object typed_of(Event&& event) {
    return std::visit(
        [](auto&& e) {
            using T = std::remove_cvref_t<decltype(e)>;
            return nb::cast(T(std::forward<decltype(e)>(e)), nb::rv_policy::move);
        },
        std::forward<Event>(event).v);
}

}  // namespace

nb::object kesta_data_to_typed(const kesta::StreamData& event) { return typed_of(event); }

nb::object kesta_control_to_typed(const kesta::StreamControl& event) { return typed_of(event); }

nb::object kesta_data_to_typed(kesta::StreamData&& event) { return typed_of(std::move(event)); }

nb::object kesta_control_to_typed(kesta::StreamControl&& event) { return typed_of(std::move(event)); }

nb::object kesta_event_to_typed(const kesta::StreamEvent& event) {
    if (const auto* d = event.data()) return kesta_data_to_typed(*d);
    return kesta_control_to_typed(*event.control());
}

void register_kesta_event_classes(nb::module_& m) {
    {
        nb::class_<PyContractRef> cls(m, "ContractRef", nb::is_final());
        cls.def_prop_ro("symbol", [](const PyContractRef& c) { return std::string(c.value.root()); });
        cls.def_prop_ro("sec_type", [](const PyContractRef& c) { return std::string(sec_type_upper(c.value.sec_type)); });
        cls.def_prop_ro("expiration", [](const PyContractRef& c) { return c.value.expiration; });
        cls.def_prop_ro("right", [](const PyContractRef& c) { return right_text(c.value); });
        cls.def_prop_ro("strike", [](const PyContractRef& c) { return strike_dollars(c.value); });
        cls.def_prop_ro("strike_thousandths", [](const PyContractRef& c) { return c.value.strike_thousandths; });
        cls.def("__repr__", [](const PyContractRef& c) { return contract_ref_repr(c.value); });
        export_name(m, "ContractRef");
    }
    fixed_class<control::Connected>(m, "Connected", "connected");
    {
        auto cls = event_class<control::ContractAssigned>(
            m, "ContractAssigned", "contract_assigned",
            [](const control::ContractAssigned& e) { return fmt::format("ContractAssigned(id={})", e.id); });
        cls.def_ro("id", &control::ContractAssigned::id);
        with_contract(cls);
    }
    {
        auto cls = event_class<control::Disconnected>(m, "Disconnected", "disconnected", [](const control::Disconnected& e) {
            return fmt::format("Disconnected(reason={})", reason_code(e.reason));
        });
        with_reason(cls);
    }
    {
        using T = data::IndexMarketValue;
        auto cls = event_class<T>(m, "IndexMarketValue", "index_market_value", [](const T& e) {
            return fmt::format("IndexMarketValue(ms_of_day={}, market_price={}, date={})", e.ms_of_day,
                               f(e.market_price), e.date);
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("market_price", &T::market_price).def_ro("date", &T::date);
        cls.def_ro("received_at_ns", &T::received_at_ns);
    }
    {
        auto cls = event_class<control::LoginSuccess>(m, "LoginSuccess", "login_success", [](const control::LoginSuccess& e) {
            return fmt::format("LoginSuccess(permissions={})", q(e.permissions));
        });
        cls.def_ro("permissions", &control::LoginSuccess::permissions);
    }
    fixed_class<control::MarketClose>(m, "MarketClose", "market_close");
    fixed_class<control::MarketOpen>(m, "MarketOpen", "market_open");
    {
        using T = data::MarketValue;
        auto cls = event_class<T>(m, "MarketValue", "market_value", [](const T& e) {
            return fmt::format("MarketValue(ms_of_day={}, market_bid={}, market_ask={}, market_price={}, date={})",
                               e.ms_of_day, f(e.market_bid), f(e.market_ask), f(e.market_price), e.date);
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("market_bid", &T::market_bid).def_ro("market_ask", &T::market_ask);
        cls.def_ro("market_price", &T::market_price).def_ro("date", &T::date).def_ro("received_at_ns", &T::received_at_ns);
    }
    {
        using T = data::Ohlcvc;
        auto cls = event_class<T>(m, "Ohlcvc", "ohlcvc", [](const T& e) {
            return fmt::format("Ohlcvc(ms_of_day={}, open={}, high={}, low={}, close={}, volume={})", e.ms_of_day,
                               f(e.open), f(e.high), f(e.low), f(e.close), e.volume);
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("open", &T::open).def_ro("high", &T::high).def_ro("low", &T::low);
        cls.def_ro("close", &T::close).def_ro("volume", &T::volume).def_ro("count", &T::count).def_ro("date", &T::date);
        cls.def_ro("received_at_ns", &T::received_at_ns);
    }
    {
        using T = data::OpenInterest;
        auto cls = event_class<T>(m, "OpenInterest", "open_interest", [](const T& e) {
            return fmt::format("OpenInterest(ms_of_day={}, open_interest={}, date={})", e.ms_of_day, e.open_interest,
                               e.date);
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("open_interest", &T::open_interest).def_ro("date", &T::date);
        cls.def_ro("received_at_ns", &T::received_at_ns);
    }
    {
        auto cls = event_class<control::ParseError>(m, "ParseError", "parse_error", [](const control::ParseError& e) {
            return fmt::format("ParseError(message={})", q(e.message));
        });
        cls.def_ro("message", &control::ParseError::message);
    }
    {
        auto cls = fixed_class<control::Ping>(m, "Ping", "ping");
        cls.def_prop_ro("payload", [](const control::Ping& e) { return to_bytes(e.payload); });
    }
    {
        using T = data::Quote;
        auto cls = event_class<T>(m, "Quote", "quote", [](const T& e) {
            return fmt::format("Quote(ms_of_day={}, bid_size={}, bid_exchange={}, bid={}, bid_condition={}, ask_size={})",
                               e.ms_of_day, e.bid_size, e.bid_exchange, f(e.bid), e.bid_condition, e.ask_size);
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("bid_size", &T::bid_size).def_ro("bid_exchange", &T::bid_exchange);
        cls.def_ro("bid", &T::bid).def_ro("bid_condition", &T::bid_condition).def_ro("ask_size", &T::ask_size);
        cls.def_ro("ask_exchange", &T::ask_exchange).def_ro("ask", &T::ask).def_ro("ask_condition", &T::ask_condition);
        cls.def_ro("date", &T::date).def_ro("received_at_ns", &T::received_at_ns);
    }
    fixed_class<control::Reconnected>(m, "Reconnected", "reconnected");
    fixed_class<control::ReconnectedServer>(m, "ReconnectedServer", "reconnected_server");
    {
        using T = control::Reconnecting;
        auto cls = event_class<T>(m, "Reconnecting", "reconnecting", [](const T& e) {
            return fmt::format("Reconnecting(reason={}, attempt={}, delay_ms={})", reason_code(e.reason),
                               clamp_i32(e.attempt), e.delay_ms);
        });
        with_reason(cls);
        cls.def_prop_ro("attempt", [](const T& e) { return clamp_i32(e.attempt); });
        cls.def_ro("delay_ms", &T::delay_ms);
    }
    {
        using T = control::ReconnectsExhausted;
        auto cls = event_class<T>(m, "ReconnectsExhausted", "reconnects_exhausted", [](const T& e) {
            return fmt::format("ReconnectsExhausted(reason={}, attempts={})", reason_code(e.reason),
                               clamp_i32(e.attempts));
        });
        with_reason(cls);
        cls.def_prop_ro("attempts", [](const T& e) { return clamp_i32(e.attempts); });
    }
    {
        using T = control::ReqResponse;
        auto cls = event_class<T>(m, "ReqResponse", "req_response", [](const T& e) {
            return fmt::format("ReqResponse(req_id={}, result={})", e.req_id, static_cast<int>(e.result));
        });
        cls.def_ro("req_id", &T::req_id);
        cls.def_prop_ro("result", [](const T& e) { return static_cast<int>(e.result); });
    }
    fixed_class<control::Restart>(m, "Restart", "restart");
    {
        auto cls = event_class<control::ServerError>(m, "ServerError", "server_error", [](const control::ServerError& e) {
            return fmt::format("ServerError(message={})", q(e.message));
        });
        cls.def_ro("message", &control::ServerError::message);
    }
    {
        using T = data::Trade;
        auto cls = event_class<T>(m, "Trade", "trade", [](const T& e) {
            return fmt::format("Trade(ms_of_day={}, sequence={}, condition={}, size={}, exchange={}, price={})",
                               e.ms_of_day, e.sequence, e.condition, e.size, e.exchange, f(e.price));
        });
        with_contract(cls);
        cls.def_ro("ms_of_day", &T::ms_of_day).def_ro("sequence", &T::sequence).def_ro("condition", &T::condition);
        cls.def_ro("size", &T::size).def_ro("exchange", &T::exchange).def_ro("price", &T::price).def_ro("date", &T::date);
        cls.def_ro("received_at_ns", &T::received_at_ns);
    }
    fixed_class<UnknownControl>(m, "UnknownControl", "unknown_control");
    {
        using T = control::UnknownFrame;
        auto cls = event_class<T>(m, "UnknownFrame", "unknown_frame",
                                  [](const T& e) { return fmt::format("UnknownFrame(code={})", static_cast<int>(e.code)); });
        cls.def_prop_ro("code", [](const T& e) { return static_cast<int>(e.code); });
        cls.def_prop_ro("payload", [](const T& e) { return to_bytes(e.payload); });
    }
}

}  // namespace corvexa::python
