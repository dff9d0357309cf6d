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

// One read-only class with its docstring, `kind` and repr; the fields are added by the caller.
template <class T, class Repr>
nb::class_<T> event_class(nb::module_& m, const char* name, const char* kind, const char* doc, Repr repr) {
    nb::class_<T> cls(m, name, nb::is_final(), doc);
    cls.def_prop_ro("kind", [kind](const T&) { return kind; },
                    "The event's kind in snake case (\"quote\", \"login_success\", ...), the same for every "
                    "instance of the class; for a data event (a contract's tick), also the event_type column of a "
                    "streamed Arrow batch, whose rows are data events only.");
    cls.def("__repr__", repr);
    export_name(m, name);
    return cls;
}

template <class T>
void with_contract(nb::class_<T>& cls) {
    cls.def_prop_ro("contract", [](const T& e) {
        return PyContractRef{e.contract ? *e.contract : Contract::plain("", kvbe::SecType::Unknown)};
    }, "The ContractRef the event is about (an empty symbol of sec_type \"UNKNOWN\" when the server named none).");
}

template <class T>
void with_reason(nb::class_<T>& cls) {
    cls.def_prop_ro("reason", [](const T& e) { return reason_code(e.reason); },
                    "The integer code of the disconnect reason (-1 when unspecified).");
    cls.def_prop_ro("reason_name", [](const T& e) { return reason_name(e.reason); },
                    "The name of the disconnect reason.");
}

template <class T>
nb::class_<T> fixed_class(nb::module_& m, const char* name, const char* kind, const char* doc) {
    return event_class<T>(m, name, kind, doc, [name](const T&) { return std::string(name) + "()"; });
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
    EventPy<T>::each_field([&](const char* name, auto member, const char*) {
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
    auto cls = event_class<T>(m, EventPy<T>::name, T::kind.data(), EventPy<T>::doc,
                              [](const T& e) { return data_event_repr(e); });
    with_contract(cls);
    EventPy<T>::each_field([&](const char* name, auto member, const char* doc) { cls.def_ro(name, member, doc); });
}

// One event class and how to add it to the module.
struct EventClassEntry {
    std::string_view name;
    std::function<void(nb::module_&)> add;
};

// A control event that carries one message text.
template <class T>
EventClassEntry message_entry(const char* name, const char* kind, const char* doc) {
    return {name, [name, kind, doc](nb::module_& m) {
                auto cls = event_class<T>(m, name, kind, doc, [name](const T& e) {
                    return fmt::format("{}(message={})", name, q(e.message));
                });
                cls.def_ro("message", &T::message, "What went wrong, as text.");
            }};
}

template <class T>
EventClassEntry fixed_entry(const char* name, const char* kind, const char* doc) {
    return {name, [name, kind, doc](nb::module_& m) { fixed_class<T>(m, name, kind, doc); }};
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
        nb::class_<PyContractRef> cls(m, "ContractRef", nb::is_final(),
                                      "The contract a streamed event is about, as the server assigned it; read-only.");
        cls.def_prop_ro("symbol", [](const PyContractRef& c) { return std::string(c.value.root()); },
                        "The root symbol.");
        cls.def_prop_ro("sec_type", [](const PyContractRef& c) { return std::string(sec_type_upper(c.value.sec_type)); },
                        "The security type: \"STOCK\", \"OPTION\", \"INDEX\", \"RATE\" or \"UNKNOWN\".");
        cls.def_prop_ro("expiration", [](const PyContractRef& c) { return c.value.expiration; },
                        "An option's expiration as a YYYYMMDD integer; None for other contracts.");
        cls.def_prop_ro("right", [](const PyContractRef& c) { return right_text(c.value); },
                        "An option's right, \"C\" or \"P\"; None for other contracts.");
        cls.def_prop_ro("strike", [](const PyContractRef& c) { return strike_dollars(c.value); },
                        "An option's strike price in dollars; None for other contracts.");
        cls.def_prop_ro("strike_thousandths", [](const PyContractRef& c) { return c.value.strike_thousandths; },
                        "An option's strike price in thousandths of a dollar, as the server sends it; None for other "
                        "contracts.");
        cls.def("__repr__", [](const PyContractRef& c) { return contract_ref_repr(c.value); });
        export_name(m, "ContractRef");
    }
    // The event classes, control and data alike, are added in the order of their names.
    std::vector<EventClassEntry> classes{
        fixed_entry<control::Connected>("Connected", "connected",
            "The server acknowledged the streaming connection."),
        {"ContractAssigned", [](nb::module_& m) {
            auto cls = event_class<control::ContractAssigned>(
                m, "ContractAssigned", "contract_assigned",
                "The server assigned the numeric id `id` to `contract`; the data frames that follow name the "
                "contract by that id.",
                [](const control::ContractAssigned& e) { return fmt::format("ContractAssigned(id={})", e.id); });
            cls.def_ro("id", &control::ContractAssigned::id, "The contract id the server assigned.");
            with_contract(cls);
        }},
        {"Disconnected", [](nb::module_& m) {
            using T = control::Disconnected;
            auto cls = event_class<T>(m, "Disconnected", "disconnected",
                "The session ended: the server said so, or the connection failed; `reason` says why.", [](const T& e) {
                return fmt::format("Disconnected(reason={})", reason_code(e.reason));
            });
            with_reason(cls);
        }},
        {"LoginSuccess", [](nb::module_& m) {
            using T = control::LoginSuccess;
            auto cls = event_class<T>(m, "LoginSuccess", "login_success",
                "The server accepted the login; `permissions` is its text of what the account may stream.", [](const T& e) {
                return fmt::format("LoginSuccess(permissions={})", q(e.permissions));
            });
            cls.def_ro("permissions", &T::permissions, "The server's text of the account's streaming permissions.");
        }},
        fixed_entry<control::MarketClose>("MarketClose", "market_close", "The server announced that the market closed."),
        fixed_entry<control::MarketOpen>("MarketOpen", "market_open", "The server announced that the market opened."),
        message_entry<control::ParseError>("ParseError", "parse_error",
            "A contract or subscription-response frame could not be decoded; `message` says why. Delivery goes on."),
        {"Ping", [](nb::module_& m) {
            auto cls = fixed_class<control::Ping>(m, "Ping", "ping", "A keep-alive frame of the server.");
            cls.def_prop_ro("payload", [](const control::Ping& e) { return to_bytes(e.payload); },
                            "The ping frame's payload bytes.");
        }},
        fixed_entry<control::Reconnected>("Reconnected", "reconnected",
            "The library reconnected after an involuntary disconnect: the new session is logged in and its "
            "subscriptions are replayed."),
        fixed_entry<control::ReconnectedServer>("ReconnectedServer", "reconnected_server",
            "The server's own reconnect acknowledgement frame; not the library's reconnect (that is Reconnected)."),
        {"Reconnecting", [](nb::module_& m) {
            using T = control::Reconnecting;
            auto cls = event_class<T>(m, "Reconnecting", "reconnecting",
                "After an involuntary disconnect, the library waits `delay_ms` milliseconds before reconnect "
                "attempt `attempt`.", [](const T& e) {
                return fmt::format("Reconnecting(reason={}, attempt={}, delay_ms={})", reason_code(e.reason),
                                   clamp_i32(e.attempt), e.delay_ms);
            });
            with_reason(cls);
            cls.def_prop_ro("attempt", [](const T& e) { return clamp_i32(e.attempt); },
                            "The number of the coming attempt, 1 for the first.");
            cls.def_ro("delay_ms", &T::delay_ms, "The wait before the attempt, in milliseconds.");
        }},
        {"ReconnectsExhausted", [](nb::module_& m) {
            using T = control::ReconnectsExhausted;
            auto cls = event_class<T>(m, "ReconnectsExhausted", "reconnects_exhausted",
                "Reconnecting stopped for good; no further events arrive from this session.", [](const T& e) {
                return fmt::format("ReconnectsExhausted(reason={}, attempts={})", reason_code(e.reason),
                                   clamp_i32(e.attempts));
            });
            with_reason(cls);
            cls.def_prop_ro("attempts", [](const T& e) { return clamp_i32(e.attempts); },
                            "The consecutive reconnect attempts made (0 when none was).");
        }},
        {"ReqResponse", [](nb::module_& m) {
            using T = control::ReqResponse;
            auto cls = event_class<T>(m, "ReqResponse", "req_response",
                "The server's answer to a subscription request.", [](const T& e) {
                return fmt::format("ReqResponse(req_id={}, result={})", e.req_id, static_cast<int>(e.result));
            });
            cls.def_ro("req_id", &T::req_id, "The id of the subscription request answered.");
            cls.def_prop_ro("result", [](const T& e) { return static_cast<int>(e.result); },
                            "The outcome: 0 subscribed, 1 error, 2 maximum number of streams reached, 3 not "
                            "permitted for the account.");
        }},
        fixed_entry<control::Restart>("Restart", "restart", "The server announced that it is restarting."),
        message_entry<control::ServerError>("ServerError", "server_error",
            "The server sent an error text; `message` holds it."),
        fixed_entry<UnknownControl>("UnknownControl", "unknown_control",
            "A control event this version of the library has no class for."),
        {"UnknownFrame", [](nb::module_& m) {
            using T = control::UnknownFrame;
            auto cls = event_class<T>(m, "UnknownFrame", "unknown_frame",
                "A frame with a message code the library does not know, kept as it came.", [](const T& e) {
                return fmt::format("UnknownFrame(code={})", static_cast<int>(e.code));
            });
            cls.def_prop_ro("code", [](const T& e) { return static_cast<int>(e.code); }, "The frame's message code.");
            cls.def_prop_ro("payload", [](const T& e) { return to_bytes(e.payload); }, "The frame's payload bytes.");
        }},
    };
    add_data_event_entries(classes, static_cast<kesta::data::Variant*>(nullptr));
    std::ranges::sort(classes, {}, &EventClassEntry::name);
    for (const auto& c : classes) c.add(m);
}

}  // namespace corvexa::python
