#include "streaming/stream_events.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "stream_event_py.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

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

std::string field_text(std::int32_t v) { return fmt::format("{}", v); }
std::string field_text(std::int64_t v) { return fmt::format("{}", v); }
std::string field_text(std::uint64_t v) { return fmt::format("{}", v); }
std::string field_text(double v) { return f(v); }

// The repr of a data event: its class name and its leading fields.
template <class T>
std::string data_event_repr(const T& e) {
    std::string out = std::string(EventPy<T>::name) + "(";
    std::size_t shown = 0;
    EventPy<T>::each_field([&](const char* name, auto member) {
        if (shown == EventPy<T>::repr_fields) return;
        if (shown++ > 0) out += ", ";
        out += name;
        out += '=';
        out += field_text(e.*member);
    });
    return out + ")";
}

// A data event's class: its kind, repr, contract and fields.
template <class T>
void data_event_class(nb::module_& m) {
    auto cls = event_class<T>(m, EventPy<T>::name, T::kind.data(), [](const T& e) { return data_event_repr(e); });
    with_contract(cls);
    EventPy<T>::each_field([&](const char* name, auto member) { cls.def_ro(name, member); });
}

// One event class and how to add it to the module.
struct EventClassEntry {
    std::string_view name;
    std::function<void(nb::module_&)> add;
};

// A control event that carries one message text.
template <class T>
EventClassEntry message_entry(const char* name, const char* kind) {
    return {name, [name, kind](nb::module_& m) {
                auto cls = event_class<T>(m, name, kind, [name](const T& e) {
                    return fmt::format("{}(message={})", name, q(e.message));
                });
                cls.def_ro("message", &T::message);
            }};
}

template <class T>
EventClassEntry fixed_entry(const char* name, const char* kind) {
    return {name, [name, kind](nb::module_& m) { fixed_class<T>(m, name, kind); }};
}

template <class... T>
void add_data_event_entries(std::vector<EventClassEntry>& out, std::variant<T...>*) {
    (out.push_back({EventPy<T>::name, &data_event_class<T>}), ...);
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
    // The event classes, control and data alike, are added in the order of their names.
    std::vector<EventClassEntry> classes{
        fixed_entry<control::Connected>("Connected", "connected"),
        {"ContractAssigned", [](nb::module_& m) {
            auto cls = event_class<control::ContractAssigned>(
                m, "ContractAssigned", "contract_assigned",
                [](const control::ContractAssigned& e) { return fmt::format("ContractAssigned(id={})", e.id); });
            cls.def_ro("id", &control::ContractAssigned::id);
            with_contract(cls);
        }},
        {"Disconnected", [](nb::module_& m) {
            using T = control::Disconnected;
            auto cls = event_class<T>(m, "Disconnected", "disconnected", [](const T& e) {
                return fmt::format("Disconnected(reason={})", reason_code(e.reason));
            });
            with_reason(cls);
        }},
        {"LoginSuccess", [](nb::module_& m) {
            using T = control::LoginSuccess;
            auto cls = event_class<T>(m, "LoginSuccess", "login_success", [](const T& e) {
                return fmt::format("LoginSuccess(permissions={})", q(e.permissions));
            });
            cls.def_ro("permissions", &T::permissions);
        }},
        fixed_entry<control::MarketClose>("MarketClose", "market_close"),
        fixed_entry<control::MarketOpen>("MarketOpen", "market_open"),
        message_entry<control::ParseError>("ParseError", "parse_error"),
        {"Ping", [](nb::module_& m) {
            auto cls = fixed_class<control::Ping>(m, "Ping", "ping");
            cls.def_prop_ro("payload", [](const control::Ping& e) { return to_bytes(e.payload); });
        }},
        fixed_entry<control::Reconnected>("Reconnected", "reconnected"),
        fixed_entry<control::ReconnectedServer>("ReconnectedServer", "reconnected_server"),
        {"Reconnecting", [](nb::module_& m) {
            using T = control::Reconnecting;
            auto cls = event_class<T>(m, "Reconnecting", "reconnecting", [](const T& e) {
                return fmt::format("Reconnecting(reason={}, attempt={}, delay_ms={})", reason_code(e.reason),
                                   clamp_i32(e.attempt), e.delay_ms);
            });
            with_reason(cls);
            cls.def_prop_ro("attempt", [](const T& e) { return clamp_i32(e.attempt); });
            cls.def_ro("delay_ms", &T::delay_ms);
        }},
        {"ReconnectsExhausted", [](nb::module_& m) {
            using T = control::ReconnectsExhausted;
            auto cls = event_class<T>(m, "ReconnectsExhausted", "reconnects_exhausted", [](const T& e) {
                return fmt::format("ReconnectsExhausted(reason={}, attempts={})", reason_code(e.reason),
                                   clamp_i32(e.attempts));
            });
            with_reason(cls);
            cls.def_prop_ro("attempts", [](const T& e) { return clamp_i32(e.attempts); });
        }},
        {"ReqResponse", [](nb::module_& m) {
            using T = control::ReqResponse;
            auto cls = event_class<T>(m, "ReqResponse", "req_response", [](const T& e) {
                return fmt::format("ReqResponse(req_id={}, result={})", e.req_id, static_cast<int>(e.result));
            });
            cls.def_ro("req_id", &T::req_id);
            cls.def_prop_ro("result", [](const T& e) { return static_cast<int>(e.result); });
        }},
        fixed_entry<control::Restart>("Restart", "restart"),
        message_entry<control::ServerError>("ServerError", "server_error"),
        fixed_entry<UnknownControl>("UnknownControl", "unknown_control"),
        {"UnknownFrame", [](nb::module_& m) {
            using T = control::UnknownFrame;
            auto cls = event_class<T>(m, "UnknownFrame", "unknown_frame", [](const T& e) {
                return fmt::format("UnknownFrame(code={})", static_cast<int>(e.code));
            });
            cls.def_prop_ro("code", [](const T& e) { return static_cast<int>(e.code); });
            cls.def_prop_ro("payload", [](const T& e) { return to_bytes(e.payload); });
        }},
    };
    add_data_event_entries(classes, static_cast<kesta::data::Variant*>(nullptr));
    std::ranges::sort(classes, {}, &EventClassEntry::name);
    for (const auto& c : classes) c.add(m);
}

}  // namespace corvexa::python
