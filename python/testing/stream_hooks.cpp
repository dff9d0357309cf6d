// Test hooks for the streaming surface: events the local peer cannot send, converted as
// the dispatcher converts them, and the subscription converters.
#include "hooks.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <memory>
#include <string>

#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/sync_point.hpp"
#include "streaming/stream_delivery.hpp"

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
        StreamData(data::IndexMarketValue{.contract = spx, .ms_of_day = 1, .market_price = 4500.25, .date = 20261218,
                                          .received_at_ns = 9}),
        StreamControl(control::LoginSuccess{"perm\"s"}),
        StreamControl(control::MarketClose{}),
        StreamControl(control::MarketOpen{}),
        StreamData(data::MarketValue{.contract = call, .ms_of_day = 2, .market_bid = 1.5, .market_ask = 2.5,
                                     .market_price = 2.0, .date = 20261218, .received_at_ns = 9}),
        StreamData(data::Ohlcvc{.contract = stock, .ms_of_day = 3, .open = 1.0, .high = 2.0, .low = 0.5, .close = 1.25,
                                .volume = 4294967295, .count = 12, .date = 20261218, .received_at_ns = 9}),
        StreamData(data::OpenInterest{.contract = call, .ms_of_day = 4, .open_interest = 1000, .date = 20261218,
                                      .received_at_ns = 9}),
        StreamControl(control::ParseError{"bad\nframe"}),
        StreamControl(control::Ping{{1, 2, 3}}),
        StreamData(data::Quote{.contract = stock, .ms_of_day = 5, .bid_size = 10, .bid_exchange = 1, .bid = 189.25,
                               .bid_condition = 0, .ask_size = 20, .ask_exchange = 2, .ask = 189.5, .ask_condition = 0,
                               .date = 20261218, .received_at_ns = 9}),
        StreamControl(control::Reconnected{}),
        StreamControl(control::ReconnectedServer{}),
        StreamControl(control::Reconnecting{kvbe::RemoveReason::ServerRestarting, 4'000'000'000u, 250}),
        StreamControl(control::ReconnectsExhausted{kvbe::RemoveReason::Unspecified, 3}),
        StreamControl(control::ReqResponse{9, 3}),
        StreamControl(control::Restart{}),
        StreamControl(control::ServerError{"say \"hi\""}),
        StreamData(data::Trade{.contract = call, .ms_of_day = 6, .sequence = 77, .condition = 1, .size = 100,
                               .exchange = 4, .price = 123.5, .date = 20261218, .received_at_ns = 9}),
        StreamData(data::Trade{.contract = stock, .ms_of_day = 7, .sequence = 78, .condition = 1, .size = 100,
                               .exchange = 4, .price = 100.0, .date = 20261218, .received_at_ns = 9}),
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
    m.def("_debug_lock_rule_breaches", &util::lock_rule_breaches,
          "How many times a thread entered Python while it held a library mutex (process-wide, never reset).");
    m.def(
        "_debug_sync_arm", [](std::string name) { util::sync_points::arm(std::move(name)); }, nb::arg("name"),
        "Hold every thread that reaches the named sync point until _debug_sync_release(name).");
    m.def(
        "_debug_sync_release", [](const std::string& name) { util::sync_points::release(name); }, nb::arg("name"),
        "Let the threads held at the named sync point go on, and disarm it.");
    m.def(
        "_debug_sync_wait_reached",
        [](const std::string& name, std::uint64_t timeout_ms) {
            return without_gil(
                [&] { return util::sync_points::wait_reached(name, std::chrono::milliseconds(timeout_ms)); });
        },
        nb::arg("name"), nb::arg("timeout_ms"),
        "Wait (without the interpreter lock) until a thread has reached the armed sync point; False at the time-out.");
    m.def(
        "_debug_sync_reached", [](const std::string& name) { return util::sync_points::reached(name); },
        nb::arg("name"), "How many threads reached the named sync point since it was armed.");
    m.def("_debug_sync_clear", &util::sync_points::clear, "Release and forget every sync point.");
}

}  // namespace corvexa::python::testing
