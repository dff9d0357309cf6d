// Test hooks for the streaming surface: events the local peer cannot send, converted as
// the dispatcher converts them, and the subscription converters.
#include "hooks.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "client.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/kesta/tracking.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/sync_point.hpp"
#include "streaming/stream_delivery.hpp"
#include "streaming/streaming_client.hpp"

#include "streaming/fluent.hpp"
#include "streaming/stream_events.hpp"
#include "support/py_support.hpp"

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

// The session installed on a StreamingClient or a Client's stream, or null.
std::shared_ptr<StreamingClient> installed_session(nb::handle owner) {
    const nb::module_ module = nb::module_::import_("corvexa");
    if (owner.type().is(module.attr("StreamingClient"))) return nb::inst_ptr<PyStreamingClient>(owner)->current();
    if (!owner.type().is(module.attr("Client"))) throw nb::type_error("a StreamingClient or a Client");
    const ClientCorePtr core = nb::inst_ptr<PyClient>(owner)->client_arc();
    const auto slot = core->streaming->streaming_state()->load_slot();
    const auto* client = slot->active();
    return client ? *client : nullptr;
}

// A thread of the library's holding a session's subscription set's lock: it sits inside a
// subscribe whose send waits there, then fails, so the set is left as it was.
struct SetHold {
    SetHold() = default;
    SetHold(const SetHold&) = delete;
    SetHold& operator=(const SetHold&) = delete;
    ~SetHold() { let_go_and_join(); }
    void let_go_and_join() {
        {
            std::lock_guard lk(mu);
            let_go = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    util::Mutex mu;
    util::CondVar cv;
    bool held = false;
    bool ended = false;
    bool let_go = false;
    bool let_go_in_time = false;
    std::thread thread;
};
std::unique_ptr<SetHold> g_set_hold;  // under the interpreter lock

void hold_subscription_set(nb::handle owner, std::uint64_t bound_ms) {
    if (g_set_hold) throw nb::value_error("a set is held already");
    std::shared_ptr<StreamingClient> session = installed_session(owner);
    if (!session) throw nb::value_error("no session installed");
    auto hold = std::make_unique<SetHold>();
    const bool held = without_gil([&] {
        hold->thread = std::thread([hold = hold.get(), session = std::move(session),
                                    bound = std::chrono::milliseconds(bound_ms)] {
            const std::shared_ptr<SubscriptionSet>& set = session->subscriptions();
            const PendingTarget target{PendingTarget::FullType{protocol::SubscriptionKind::Trade, kvbe::SecType::Stock}};
            (void)set->subscribe(session->owner(), target, set->take_request_id(), IoCommand{},
                                 [&](IoCommand) -> Result<void> {
                                     std::unique_lock lk(hold->mu);
                                     hold->held = true;
                                     hold->cv.notify_all();
                                     hold->let_go_in_time = hold->cv.wait_for(lk, bound, [&] { return hold->let_go; });
                                     return std::unexpected(Error::stream(StreamErrorKind::Disconnected, "held"));
                                 });
            std::lock_guard lk(hold->mu);
            hold->ended = true;
            hold->cv.notify_all();
        });
        std::unique_lock lk(hold->mu);
        hold->cv.wait(lk, [&] { return hold->held || hold->ended; });
        return hold->held;
    });
    if (!held) {
        without_gil([&] { hold->let_go_and_join(); });
        throw nb::value_error("the session no longer owns its set");
    }
    g_set_hold = std::move(hold);
}

bool let_go_of_subscription_set() {
    if (!g_set_hold) throw nb::value_error("no set is held");
    const std::unique_ptr<SetHold> hold = std::exchange(g_set_hold, nullptr);
    without_gil([&] { hold->let_go_and_join(); });
    return hold->let_go_in_time;
}

// The sync point that release_at_finalize lets go of: by then the finaliser has freed every
// other thread's state and, on 3.11, the key that maps a thread to its state.
std::string g_finalize_release;
// When set: the sync point the released thread reaches once past the held one; the last
// step waits for that instead of for the thread to leave an entry into Python.
std::string g_finalize_until;

void write_line(int fd, const std::string& line) noexcept {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

// The interpreter's last step (Py_AtExit), without the lock: waits for a thread to reach the
// point, lets it go, and waits for it to leave its entry into Python, saying on stdout how
// far it came, and on stderr where it stopped short. A fatal error of that thread ends the
// process during the wait.
// From 3.14 the finalizing interpreter hangs a thread that asks for its lock, where older
// ones end it: such a thread never leaves its entry, nor reaches a point past it. When no
// thread reached the point and one is still inside its entry, this says so on stdout,
// "hangs in its entry: True", without waiting (the process ends all the same).
void release_at_finalize() noexcept {
    constexpr std::chrono::milliseconds kBound{20000};
    try {
        if (Py_Version >= 0x030E0000 && util::sync_points::reached(g_finalize_release) == 0 &&
            detail::entries_alive() > 0) {
            write_line(STDOUT_FILENO, "hangs in its entry: True");
            return;
        }
        const bool held = util::sync_points::wait_reached(g_finalize_release, kBound);
        if (!g_finalize_until.empty()) {
            const std::uint64_t before = util::sync_points::reached(g_finalize_until);
            write_line(STDOUT_FILENO, std::string("reached the point: ") + (held ? "True" : "False"));
            util::sync_points::release(g_finalize_release);
            const bool past = held && util::sync_points::wait_reached(g_finalize_until, kBound, before + 1);
            write_line(STDOUT_FILENO, std::string("went past it: ") + (past ? "True" : "False"));
            if (!held) write_line(STDERR_FILENO, "no thread reached " + g_finalize_release + " while finalizing");
            else if (!past) write_line(STDERR_FILENO, "the thread held at " + g_finalize_release + " never reached " +
                                                          g_finalize_until);
            return;
        }
        const std::size_t entries = detail::entries_alive();
        write_line(STDOUT_FILENO, std::string("reached the point: ") + (held ? "True" : "False"));
        util::sync_points::release(g_finalize_release);
        // With no entry alive, the thread was let go of earlier and has left its entry.
        const bool left = held && detail::wait_entries_at_most(entries > 0 ? entries - 1 : 0, kBound);
        write_line(STDOUT_FILENO, std::string("left its entry: ") + (left ? "True" : "False"));
        if (!held) write_line(STDERR_FILENO, "no thread reached " + g_finalize_release + " while finalizing");
        else if (!left) write_line(STDERR_FILENO, "the thread held at " + g_finalize_release + " kept its entry");
    } catch (...) {
        write_line(STDERR_FILENO, "the release at finalize failed");
    }
}

void on_own_thread(std::function<void()> f) {
    std::thread([f = std::move(f)] { f(); }).detach();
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
          "How many times a thread entered Python, or waited to take the interpreter lock back, while it held a "
          "library mutex (process-wide, never reset).");
    m.def(
        "_debug_sync_arm",
        [](std::string name, bool hold) {
            if (hold) util::sync_points::arm(std::move(name));
            else util::sync_points::watch(std::move(name));
        },
        nb::arg("name"), nb::arg("hold") = true,
        "Hold every thread that reaches the named sync point until _debug_sync_release(name); with hold=False, "
        "count them and hold none.");
    m.def(
        "_debug_sync_release", [](const std::string& name) { util::sync_points::release(name); }, nb::arg("name"),
        "Let the threads held at the named sync point go on, and disarm it.");
    m.def(
        "_debug_sync_pass", [](const std::string& name) { util::sync_points::pass(name); }, nb::arg("name"),
        "Let the threads held at the named sync point now go on, and keep it armed for the next.");
    m.def(
        "_debug_sync_wait_reached",
        [](const std::string& name, std::uint64_t timeout_ms, std::uint64_t count) {
            return without_gil([&] {
                return util::sync_points::wait_reached(name, std::chrono::milliseconds(timeout_ms), count);
            });
        },
        nb::arg("name"), nb::arg("timeout_ms"), nb::arg("count") = 1,
        "Wait (without the interpreter lock) until the armed sync point has been reached `count` times since it "
        "was armed; False at the time-out.");
    m.def(
        "_debug_sync_reached", [](const std::string& name) { return util::sync_points::reached(name); },
        nb::arg("name"), "How many threads reached the named sync point since it was armed.");
    m.def("_debug_sync_clear", &util::sync_points::clear, "Release and forget every sync point.");
    m.def(
        "_debug_sync_release_when_reached",
        [](std::string name, std::string when) {
            util::sync_points::watch(when);
            on_own_thread([name = std::move(name), when = std::move(when)] {
                if (util::sync_points::wait_reached(when, util::kSyncPointHoldBound)) util::sync_points::release(name);
            });
        },
        nb::arg("name"), nb::arg("when"),
        "From a thread of its own: once a thread reaches the sync point `when` (watched from now on, holding none), "
        "release the sync point `name`.");
    m.def(
        "_debug_refuse_openssl_from",
        [](std::string point) {
            util::sync_points::arm(point);
            on_own_thread([point = std::move(point)] {
                if (!util::sync_points::wait_reached(point, util::kSyncPointHoldBound)) return;
                (void)util::detail::refuse_openssl_allocations_everywhere(true);
                util::sync_points::release(point);
            });
        },
        nb::arg("point"),
        "From a thread of its own: once a thread reaches the sync point `point` (held there meanwhile), refuse every "
        "TLS library allocation in the process, as a process that ran out of memory there, until "
        "_debug_refuse_openssl_end(); then let the thread go on.");
    m.def(
        "_debug_refuse_openssl_end",
        [] { return util::detail::refuse_openssl_allocations_everywhere(false); },
        "End the refusals of _debug_refuse_openssl_from; False if the library's allocator was not the TLS library's.");
    m.def(
        "_debug_enter_python_from_library_thread",
        [] { on_own_thread([] { (void)PythonEntry::enter(); }); },
        "From a thread of its own, as a library thread does: enter Python and leave it at once.");
    m.def(
        "_debug_sync_release_at_finalize",
        [](std::string name, std::optional<std::string> until) {
            if (!g_finalize_release.empty()) throw std::runtime_error("a release at finalize is registered already");
            g_finalize_release = std::move(name);
            if (until) {
                g_finalize_until = std::move(*until);
                util::sync_points::watch(g_finalize_until);
            }
            if (Py_AtExit(&release_at_finalize) != 0) throw std::runtime_error("Py_AtExit refused");
        },
        nb::arg("name"), nb::arg("until").none() = nb::none(),
        "At the interpreter's last step, once it has finalized: wait for a thread to reach the armed sync point, "
        "release it, and wait for it to leave its entry into Python, printing on stdout \"reached the point: "
        "True\" and \"left its entry: True\" as far as it came, and on stderr where it stopped short. With "
        "`until`, a sync point watched from now on, wait instead for the thread to reach that one, printing "
        "\"went past it: True\" for the second line. From 3.14, where the finalizing interpreter hangs such a "
        "thread, print \"hangs in its entry: True\" when a thread is inside its entry and none reached the point, "
        "without waiting.");
    m.def("_debug_hold_subscription_set", &hold_subscription_set, nb::arg("owner"), nb::arg("bound_ms"),
          "From a thread of its own, hold the subscription set's lock of the session installed on `owner` (a "
          "StreamingClient or a Client) until _debug_let_go_subscription_set() or `bound_ms`; returns once held.");
    m.def("_debug_let_go_subscription_set", &let_go_of_subscription_set,
          "Let the held set go and join its thread: True when it was still held, False when its bound had let it go.");
}

}  // namespace corvexa::python::testing
