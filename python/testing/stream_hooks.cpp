// Test hooks for the streaming surface: events the local peer cannot send, converted as
// the dispatcher converts them, and the subscription converters.
#include "hooks.hpp"

#include <nanobind/stl/string.h>

#include <memory>

#include "streaming/fluent.hpp"
#include "streaming/stream_events.hpp"

namespace nb = nanobind;

namespace corvexa::python::testing {

namespace {

using namespace corvexa::kesta;
using protocol::Contract;

// One event of every class, in the module's order of the event classes, with fields that
// show the conversion's edge cases.
nb::list sample_events() {
    const auto stock = std::make_shared<const Contract>(Contract::stock("AAPL"));
    const auto call = std::make_shared<const Contract>(*Contract::option("SPY", "20261218", "550.5", "C"));
    const auto spx = std::make_shared<const Contract>(Contract::index("SPX"));
    const StreamEvent events[] = {
        StreamControl(control::Connected{}),
        StreamControl(control::ContractAssigned{7, call}),
        StreamControl(control::Disconnected{kvbe::RemoveReason::TooManyRequests}),
        StreamData(data::IndexMarketValue{spx, 1, 4500.25, 20261218, 9}),
        StreamControl(control::LoginSuccess{"perm\"s"}),
        StreamControl(control::MarketClose{}),
        StreamControl(control::MarketOpen{}),
        StreamData(data::MarketValue{call, 2, 1.5, 2.5, 2.0, 20261218, 9}),
        StreamData(data::Ohlcvc{stock, 3, 1.0, 2.0, 0.5, 1.25, 4294967295, 12, 20261218, 9}),
        StreamData(data::OpenInterest{call, 4, 1000, 20261218, 9}),
        StreamControl(control::ParseError{"bad\nframe"}),
        StreamControl(control::Ping{{1, 2, 3}}),
        StreamData(data::Quote{stock, 5, 10, 1, 189.25, 0, 20, 2, 189.5, 0, 20261218, 9}),
        StreamControl(control::Reconnected{}),
        StreamControl(control::ReconnectedServer{}),
        StreamControl(control::Reconnecting{kvbe::RemoveReason::ServerRestarting, 4'000'000'000u, 250}),
        StreamControl(control::ReconnectsExhausted{kvbe::RemoveReason::Unspecified, 3}),
        StreamControl(control::ReqResponse{9, 3}),
        StreamControl(control::Restart{}),
        StreamControl(control::ServerError{"say \"hi\""}),
        StreamData(data::Trade{call, 6, 77, 1, 100, 4, 123.5, 20261218, 9}),
        StreamData(data::Trade{stock, 7, 78, 1, 100, 4, 100.0, 20261218, 9}),
        StreamControl(control::UnknownFrame{200, {9, 8}}),
    };
    nb::list out;
    for (const auto& e : events) out.append(kesta_event_to_typed(e));
    return out;
}

}  // namespace

void register_stream_hooks(nb::module_& m) {
    m.def("_debug_kesta_events", &sample_events);
    m.def("_debug_disconnected", [](int reason) {
        return kesta_event_to_typed(StreamControl(control::Disconnected{static_cast<kvbe::RemoveReason>(reason)}));
    });
    m.def("_debug_coerce_subscriptions", [](nb::handle obj) {
        return static_cast<nb::ssize_t>(coerce_subscription_list(obj).size());
    });
    m.def("_debug_coerce_subscription", [](nb::handle obj) {
        coerce_subscription(obj);
        return true;
    });
}

}  // namespace corvexa::python::testing
