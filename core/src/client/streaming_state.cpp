#include "corvexa/client/streaming_state.hpp"

#include <algorithm>
#include <chrono>

#include <cxxabi.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/named_thread.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::client {

namespace {

constexpr std::string_view kTarget = "corvexa::client";
using Clock = std::chrono::steady_clock;

std::uint64_t minus_floor0(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }


// Marks the dispatcher finished however its body ends, a forced unwind included.
struct FinishedMark {
    DispatcherSignals& signals;
    ~FinishedMark() { signals.finished.store(true); }
};

}  // namespace

// Opened once, by the install or by the drop of a dispatcher not installed. An atomic's
// wait, so that the install opens it under `session_mu` without taking a lock.
struct StartedDispatcher::Gate {
    enum Outcome : int { kWaiting, kInstalled, kRefused };
    std::atomic<int> outcome{kWaiting};
    void open(Outcome to) noexcept {
        outcome.store(to);
        outcome.notify_all();
    }
    bool installed() const noexcept {
        outcome.wait(kWaiting);
        return outcome.load() == kInstalled;
    }
};

namespace {

// Everything the thread uses it owns or shares, so a teardown that leaves it detached
// frees nothing under it.
void dispatcher_body(std::shared_ptr<kesta::StreamingClient> client, std::shared_ptr<StreamingState> state,
                     std::shared_ptr<StartedDispatcher::Gate> gate, std::shared_ptr<DispatcherSignals> signals,
                     DispatcherNames names, DispatchBody body) {
    const FinishedMark mark{*signals};
    if (gate->installed()) {
        try {
            body.run(client, *state, signals->halted);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            std::string reason = panic_reason(std::current_exception());
            if (body.on_escape) body.on_escape(reason);
            record_dispatcher_failed_if_current(*state, reason);
            log::error(names.log_target, std::string(names.escape_message), {{"reason", std::move(reason)}});
        }
    }
    body = {};      // the handler first: it may hold what the client's release must not wait for
    client.reset();  // on this thread, the last reference joins the client's threads from a helper
}

}  // namespace

DispatchBody handler_dispatch(kesta::RingHandler handler, kesta::DrainScope scope) {
    DispatchBody body;
    body.run = [handler = std::move(handler), scope = std::move(scope)](
                   const std::shared_ptr<kesta::StreamingClient>& client, StreamingState& state,
                   const std::atomic<bool>& halted) {
        const kesta::RingHandler gated = [&](const kesta::RingEvent& e) {
            if (!halted.load()) handler(e);
        };
        if (client->for_each_scoped(gated, scope) == kesta::DrainOutcome::Terminal)
            record_dispatcher_failed_if_current(state, std::string(kIoThreadFailed));
    };
    return body;
}

StreamingState::StreamingState() : slot_(std::make_shared<const StreamingSlot>()) {}

void StreamingState::store_slot_locked(StreamingSlot value) {
    slot_.store(std::make_shared<const StreamingSlot>(std::move(value)));
}

StartedDispatcher::~StartedDispatcher() {
    if (!handle_.joinable()) return;
    gate_->open(Gate::kRefused);
    handle_.join();
}

std::expected<StartedDispatcher, std::string> StreamingState::start_dispatcher(
    const std::shared_ptr<kesta::StreamingClient>& client, const DispatcherNames& names, DispatchBody body) {
    StartedDispatcher started;
    started.gate_ = std::make_shared<StartedDispatcher::Gate>();
    started.signals_ = std::make_shared<DispatcherSignals>();
    try {
        started.handle_ = util::spawn_named(
            names.thread, [client = client, state = shared_from_this(), gate = started.gate_,
                           signals = started.signals_, names, body = std::move(body)]() mutable {
                dispatcher_body(std::move(client), std::move(state), std::move(gate), std::move(signals), names,
                                std::move(body));
            });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return started;
}

void StreamingState::install_session_locked(const std::shared_ptr<kesta::StreamingClient>& client,
                                            StartedDispatcher&& dispatcher, bool tracks_drain,
                                            std::function<void()> on_stall) {
    DispatcherSession::Running running;
    running.tracks_drain = tracks_drain;
    running.on_stall = std::move(on_stall);
    store_slot_locked(StreamingSlot{StreamingSlot::State::Active, client});
    subscriptions->adopt(client->owner());
    kept_for_reconnect = false;
    // From here nothing throws: the thread is the session's, and opened.
    running.handle = std::move(dispatcher.handle_);
    running.signals = std::move(dispatcher.signals_);
    session = DispatcherSession{std::move(running)};
    dispatcher.gate_->open(StartedDispatcher::Gate::kInstalled);
}

void StreamingState::stop_session() noexcept {
    std::lock_guard lock(session_mu);
    stop_session_locked();
}

void StreamingState::stop_session_locked() noexcept {
    stop_.request_stop();
    stop_ = std::stop_source();
    if (change != Change::None) change = Change::Ended;
}

std::optional<Teardown> StreamingState::take_session(std::optional<std::uint64_t> expected_generation,
                                                     bool keep_subscriptions) {
    std::lock_guard session_lock(session_mu);
    return take_session_locked(expected_generation, keep_subscriptions);
}

std::optional<Teardown> StreamingState::take_session_locked(std::optional<std::uint64_t> expected_generation,
                                                            bool keep_subscriptions) {
    if (expected_generation && *expected_generation != generation.load()) return std::nullopt;
    Teardown out;
    if (!expected_generation) {
        stop_session_locked();
        out.callback = std::move(callback);
        callback.reset();
        kept_for_reconnect = false;
    }
    const auto* running = std::get_if<DispatcherSession::Running>(&session.v);
    const bool tracks_drain = running != nullptr && running->tracks_drain;
    const std::thread::id dispatcher = running != nullptr ? running->handle.get_id() : std::thread::id{};
    std::erase_if(in_flight_, [](const auto& weak) { return weak.expired(); });
    if (!expected_generation) {
        for (const auto& weak : in_flight_)
            if (auto other = weak.lock()) out.draining.push_back(*other);
    }
    if (running != nullptr && running->signals) {
        out.in_flight = std::make_shared<const DispatcherInFlight>(DispatcherInFlight{running->signals, dispatcher});
        in_flight_.emplace_back(out.in_flight);
    }

    out.generation = generation.fetch_add(1) + 1;
    out.replaced = slot_.exchange(std::make_shared<const StreamingSlot>(StreamingSlot{StreamingSlot::State::Stopped, nullptr}));
    std::shared_ptr<kesta::StreamingClient> client =
        out.replaced->state == StreamingSlot::State::Active ? out.replaced->client : nullptr;
    if (!keep_subscriptions) {
        subscriptions->forget();
    } else if (client) {
        // Its calls refused from here on are the reconnect's, which a face tells to wait,
        // until a stop ends the reconnect.
        client->mark_replaced(stop_.get_token());
        subscriptions->release(client->owner());
    }
    if (client) {
        if (tracks_drain) {
            std::lock_guard drainers_lock(drainers_mu);
            drainers.push_back(Drainer{client->joined_flag(), dispatcher, running->signals});
        }
        out.panic_count_at_extract = client->panic_count();
        out.dropped_count_at_extract = client->dropped_count();
        carried_panic_count.fetch_add(out.panic_count_at_extract);
        carried_dropped_count.fetch_add(out.dropped_count_at_extract);
        out.client = std::move(client);
    }
    out.session = std::exchange(session, DispatcherSession{DispatcherSession::Idle{}});
    return out;
}

std::shared_ptr<void> StreamingState::registered_callback() {
    std::lock_guard lock(session_mu);
    return callback;
}

std::shared_ptr<void>* StreamingState::sole_callback_locked() {
    return callback && callback.use_count() == 1 ? &callback : nullptr;
}

bool StreamingState::is_dispatcher(std::thread::id thread) {
    {
        std::lock_guard lock(session_mu);
        const auto* running = std::get_if<DispatcherSession::Running>(&session.v);
        if (running != nullptr && running->handle.get_id() == thread) return true;
    }
    std::lock_guard lk(drainers_mu);
    return std::ranges::any_of(drainers, [&](const Drainer& d) { return d.dispatcher == thread && !d.joined->load(); });
}

namespace {

std::atomic<GivenUpHook> g_given_up_hook{nullptr};

void tell_given_up(std::thread::id dispatcher) noexcept {
    if (GivenUpHook hook = g_given_up_hook.load()) hook(dispatcher);
}

// Until the dispatcher of `signals` has ended (true) or `deadline` passed (false, the
// dispatcher halted: no handler call starts after it). `on_stall`, when set, runs once the
// wait has lasted 250 ms.
bool await_dispatcher(DispatcherSignals& signals, Clock::time_point deadline, std::function<void()>* on_stall) {
    const auto start = Clock::now();
    while (!signals.finished.load()) {
        const auto now = Clock::now();
        if (on_stall != nullptr && *on_stall && now - start >= std::chrono::milliseconds(250))
            std::exchange(*on_stall, nullptr)();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (signals.finished.load()) return true;
    // A handler that does not return must not hold the closing call: whatever it is in
    // finishes on its own, and nothing else is handed over.
    signals.halted.store(true);
    return false;
}

}  // namespace

void set_given_up_hook(GivenUpHook hook) noexcept { g_given_up_hook.store(hook); }

bool StreamingState::run_teardown(Teardown teardown, Clock::time_point deadline) {
    if (teardown.users_stop) util::sync_point("live_session.stopped");
    bool ended = true;
    bool on_io_thread = false;
    if (teardown.client) {
        teardown.client->shutdown();
        on_io_thread = teardown.client->on_io_thread();
    }
    if (auto* running = std::get_if<DispatcherSession::Running>(&teardown.session.v)) {
        const bool on_dispatcher = running->handle.get_id() == teardown.caller;
        if (on_io_thread || on_dispatcher || !running->signals) {
            // A callback that stops or replaces its own session is not entered again once
            // it returns: what the ring still holds is not handed to it.
            if (on_dispatcher && running->signals) running->signals->halted.store(true);
            if (running->handle.joinable()) running->handle.detach();
        } else if (await_dispatcher(*running->signals, deadline, &running->on_stall)) {
            if (running->handle.joinable()) running->handle.join();
        } else {
            tell_given_up(running->handle.get_id());
            if (running->handle.joinable()) running->handle.detach();
            ended = false;
        }
    }
    teardown.in_flight.reset();
    // The session another call took out is still the stop's: its callback is not entered
    // once the stop returns, whoever drains it. That call's teardown joins its thread.
    for (const DispatcherInFlight& other : teardown.draining) {
        if (other.dispatcher == teardown.caller) {
            other.signals->halted.store(true);
        } else if (!await_dispatcher(*other.signals, deadline, nullptr)) {
            tell_given_up(other.dispatcher);
            ended = false;
        }
    }
    // A reader of the replaced slot holds its copy for one call: this thread, not the
    // reader, lets go of the client last, and counts what the reader recorded on it.
    if (teardown.replaced) {
        while (teardown.replaced.use_count() > 1) std::this_thread::yield();
        teardown.replaced.reset();
    }
    // A teardown other than a user's stop (a reconnect's, say) is done with its dispatcher
    // and still holds the client, whose threads have yet to be joined.
    if (!teardown.users_stop) util::sync_point("live_session.teardown_dispatcher_ended");
    if (teardown.client) {
        carried_panic_count.fetch_add(minus_floor0(teardown.client->panic_count(), teardown.panic_count_at_extract));
        carried_dropped_count.fetch_add(
            minus_floor0(teardown.client->dropped_count(), teardown.dropped_count_at_extract));
        teardown.client.reset();
    }
    // Once a user's stop returns, no callback is entered of a session whose dispatcher has
    // ended, whether this stop ended it, another taking's teardown did and has yet to let
    // go of its client, or a call still holds the client.
    if (teardown.users_stop) {
        std::lock_guard lk(drainers_mu);
        std::erase_if(drainers, [](const Drainer& d) { return d.signals && d.signals->finished.load(); });
    }
    return ended;
}

void StreamingState::quiesce_detached(const std::shared_ptr<StreamingState>& state) {
    const auto teardown = [](const std::shared_ptr<StreamingState>& s) {
        if (auto t = s->take_session(std::nullopt)) s->run_teardown(std::move(*t));
    };
    try {
        util::spawn_named("corvexa-client-drop-detach", [held = state, teardown]() mutable {
            teardown(held);
            held.reset();
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(kTarget, "failed to spawn corvexa-client-drop-detach; running teardown inline",
                  {{"error", std::string(e.what())}});
        teardown(state);
    }
}

bool StreamingState::await_drain(Duration timeout, std::thread::id caller) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto span = timeout.to_chrono();
    const std::optional<Clock::time_point> deadline =
        span >= room ? std::nullopt : std::optional(now + std::chrono::duration_cast<Clock::duration>(span));
    while (true) {
        bool empty;
        {
            std::lock_guard lk(drainers_mu);
            std::erase_if(drainers, [](const Drainer& d) { return d.joined->load(); });
            empty = std::ranges::none_of(drainers, [&](const Drainer& d) { return d.dispatcher != caller; });
        }
        if (empty) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string_view tier_label(std::int32_t tier) noexcept {
    switch (tier) {
        case 0: return "Free";
        case 1: return "Value";
        case 2: return "Standard";
        case 3: return "Pro";
        default: return "Unknown";
    }
}

std::string panic_reason(const std::exception_ptr& payload) {
    try {
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("dispatcher panicked with non-string payload");
    } catch (...) {
    }
    return "dispatcher panicked with non-string payload";
}

void record_dispatcher_failed_if_current(StreamingState& state, std::string reason) {
    std::lock_guard lk(state.session_mu);
    const auto* running = std::get_if<DispatcherSession::Running>(&state.session.v);
    if (running == nullptr || running->handle.get_id() != std::this_thread::get_id()) return;
    // The dispatcher is this very thread: its handle is released without a join.
    auto old = std::exchange(state.session, DispatcherSession{DispatcherSession::Failed{std::move(reason)}});
    if (auto* r = std::get_if<DispatcherSession::Running>(&old.v); r && r->handle.joinable()) r->handle.detach();
}

}  // namespace corvexa::client
