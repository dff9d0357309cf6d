// `Client.stream`: the real-time methods of a connected client over the core client's
// streaming side, with the client's callback slot.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "corvexa/client/live_session.hpp"
#include "support/blocking.hpp"
#include "support/errors.hpp"
#include "streaming/fluent.hpp"
#include "streaming/record_batch_stream.hpp"
#include "streaming/stream_delivery.hpp"
#include "streaming/surface_docs.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using client::StreamSurface;

constexpr const char* kAlreadyStarted = "streaming already started -- call stop_streaming() before start_streaming() again";
constexpr const char* kNoCallback = "no callback registered -- call start_streaming(callback) before reconnect()";

[[noreturn]] void runtime_error(const char* text) { throw nb::builtin_exception(nb::exception_type::runtime_error, text); }

// What one method of a view works on, kept for its length: the client may be closed
// meanwhile (on another thread, while the interpreter lock is released).
struct Held {
    ClientCorePtr core;
    StreamSurface surface;  // of *core->streaming

    client::Client& streaming() const { return *core->streaming; }
    client::StreamingState& state() const { return *core->streaming->streaming_state(); }
};

// The core client of a view that may still make calls: every method but the stop goes
// through here, so a view of a closed client refuses as the client does.
Held held(const StreamView& v) {
    ClientCorePtr core = v.client.core();
    refuse_unusable(*core);
    StreamSurface surface(*core->streaming);
    return {std::move(core), surface};
}

// The handler of a session delivering to `handle`; a fault is counted on the session
// installed at that moment, if the core client still exists.
kesta::RingHandler handler_for(const Held& v, std::shared_ptr<CallbackHandle> handle) {
    std::weak_ptr<client::Client> weak = v.core->streaming;
    return python_event_handler(std::move(handle), [weak] {
        if (auto c = weak.lock()) StreamSurface(*c).record_panic();
    });
}

// A session still running when the interpreter exits is stopped there as stop_streaming()
// stops it, so its callback goes under the interpreter lock. Held weakly: a client closed
// or gone by then has nothing to stop.
void stop_at_exit_of(const Held& v) {
    stop_at_exit(v.core, [core = std::weak_ptr(v.core)](auto deadline) {
        if (auto c = core.lock()) (void)stop_stream_until(*c, deadline);
    });
}

void start_streaming(const StreamView& view, nb::handle callback) {
    if (!PyCallable_Check(callback.ptr())) invalid_parameter_err("start_streaming callback must be callable").raise();
    const Held v = held(view);
    auto handle = std::make_shared<CallbackHandle>(callback);
    // Made before the first step, so that nothing between that step and the guard below
    // can raise.
    const JobFlag left_detached;
    // The start's first step registers the callable and joins the session's stop at once
    // (taking out a session that gave up, as a stop would): a stop from here on ends this
    // start and lets go of the callable.
    auto begun = v.streaming().begin_streaming(handle);
    if (!begun) {
        using Why = client::StartRefused::Why;
        if (begun.error().why == Why::Kept) runtime_error(client::kStartWhileKept);
        if (begun.error().why == Why::Registered) runtime_error(kAlreadyStarted);
        value_or_raise(Result<void>(std::unexpected(std::move(begun.error().error))));
    }
    const std::uint64_t generation = begun->generation;
    // The connect and login wait as every blocking call does (Ctrl-C ends them); a
    // stop_streaming() or close() from another thread ends them too. The teardown of a
    // session it took over warns as stop_streaming() does when it left that session's
    // dispatcher detached. A call that raises from here on leaves no session.
    try {
        run_blocking_stoppable<void>([core = v.core->streaming, handler = handler_for(v, handle),
                                      begun = std::move(*begun), on_left_detached = left_detached.setter()](
                                         const util::Stop& stop) mutable -> Result<void> {
            return core->start_streaming_begun(std::move(handler), python_drain_scope(), stop, begun,
                                               on_left_detached);
        });
        warn_if_left_detached(left_detached);
        stop_at_exit_of(v);
    } catch (const nb::python_error&) {
        stop_raised_start(v.state(), handle, generation);
        warn_if_left_detached(left_detached);
        refuse_unusable(*v.core);  // closed while it started
        throw;
    } catch (...) {
        stop_raised_start(v.state(), handle, generation);
        throw;
    }
}

// Also on a closed client's view, where the close has stopped the session already.
void stop_streaming(const StreamView& v) {
    const ClientCorePtr core = v.client.core_if_open();
    if (!core) return;
    if (!stop_stream_until(*core, drain_deadline()) && !warn_drain_timed_out()) PyErr_WriteUnraisable(nullptr);
}

void reconnect(const StreamView& view) {
    const Held v = held(view);
    std::shared_ptr<CallbackHandle> handle = registered_callback(v.state());
    // A batches() reader's session has no callback to reconnect for: it is read anew.
    if (!handle) runtime_error(client::reader_installed(v.state()) ? client::kReaderReconnect : kNoCallback);
    // The new session delivers to the same registered callable, which stays registered
    // whatever the reconnect's end but a stop; the caller's thread is named, so that a
    // callback that reconnects is not waited for by its own teardown. The start and the
    // restore wait as start_streaming's start does: Ctrl-C ends them, and so does a
    // stop_streaming() or close() from another thread. An old dispatcher left detached in
    // its callback warns as stop_streaming() does.
    const client::ReconnectFor target{handle, false, std::this_thread::get_id()};
    const JobFlag left_detached;
    try {
        run_blocking_stoppable<void>([core = v.core->streaming, handler = handler_for(v, handle), target,
                                      on_left_detached = left_detached.setter()](
                                         const util::Stop& stop) mutable -> Result<void> {
            return core->reconnect_streaming_scoped(std::move(handler), python_drain_scope(), stop, target,
                                                    on_left_detached);
        });
    } catch (const nb::python_error&) {
        warn_if_left_detached(left_detached);
        refuse_unusable(*v.core);  // closed while it reconnected
        throw;
    }
    warn_if_left_detached(left_detached);
}

// The subscriptions are converted first, then the client is checked: an empty list on a
// closed client's view is refused too. A list larger than the room in the session's queue
// waits for it as the server reads: Ctrl-C ends that wait, as the session's stop does. The
// list is let go of on the pool, without the interpreter lock.
void send(const StreamView& v, std::vector<kesta::protocol::Subscription> subs, bool unsubscribe) {
    const Held h = held(v);
    run_blocking_stoppable<void>([streaming = h.core->streaming, list = std::move(subs),
                                  unsubscribe](const util::Stop& stop) {
        return unsubscribe ? streaming->unsubscribe_many(list, stop) : streaming->subscribe_many(list, stop);
    });
}

// A queue with room takes one request at once, without the interpreter lock; one without
// waits for it in the blocking bridge, as a list does.
void send_one(const StreamView& v, nb::handle sub, bool unsubscribe) {
    const kesta::protocol::Subscription s = coerce_subscription(sub);
    const Held h = held(v);
    client::Client& core = h.streaming();
    if (value_or_raise(without_gil([&] { return core.try_send(s, unsubscribe); }))) return;
    run_blocking_stoppable<void>([streaming = h.core->streaming, s, unsubscribe](const util::Stop& stop) {
        return unsubscribe ? streaming->unsubscribe(s, stop) : streaming->subscribe(s, stop);
    });
}

void send_many(const StreamView& v, nb::handle subs, bool unsubscribe) {
    send(v, coerce_subscription_list(subs), unsubscribe);
}

// The lists are copied out of the set, and their values made, without the interpreter
// lock, since the set's lock (and the session's, for a refusal's text) may be waited for;
// they become Python objects with it, a slice at a time.
// The subscriptions of a list `copy` made, or its refusal.
template <class Copy>
Result<std::vector<kesta::protocol::Subscription>> copied_subscriptions(Copy copy) {
    auto list = copy();
    if (!list) return std::unexpected(std::move(list.error()));
    return as_subscriptions(std::move(*list));
}

nb::list contract_subscriptions(const StreamView& v) {
    const Held h = held(v);
    return subscriptions_to_py(value_or_raise(
        without_gil([&] { return copied_subscriptions([&] { return h.surface.active_subscriptions(); }); })));
}

nb::list full_subscriptions(const StreamView& v) {
    const Held h = held(v);
    return subscriptions_to_py(value_or_raise(
        without_gil([&] { return copied_subscriptions([&] { return h.surface.active_full_subscriptions(); }); })));
}

}  // namespace

namespace {

bool run_stop(client::StreamingState& state, std::optional<client::Teardown> taken,
              std::chrono::steady_clock::time_point deadline) {
    if (!taken) return true;
    taken->users_stop = true;
    taken->callback.reset();  // under the interpreter lock, which this thread holds
    return without_gil([&] { return state.run_teardown(std::move(*taken), deadline); });
}

}  // namespace

bool stop_with_callback(client::StreamingState& state, std::chrono::steady_clock::time_point deadline) {
    return run_stop(state, state.take_session(std::nullopt), deadline);
}

void stop_raised_start(client::StreamingState& state, const std::shared_ptr<void>& callback,
                       std::uint64_t generation) noexcept {
    try {
        (void)run_stop(state, client::take_raised_start(state, callback, generation), drain_deadline());
    } catch (...) {
        // Short of memory for the teardown's own steps: the stop the taking requested
        // still ends the session on its io thread.
    }
}

bool stop_stream_until(const ClientCore& core, std::chrono::steady_clock::time_point deadline) {
    return stop_with_callback(*core.streaming->streaming_state(), deadline);
}

void register_stream_view(nb::class_<StreamView>& cls) {
    cls.def("start_streaming", &start_streaming, nb::arg("callback"),
            nb::sig(surface_docs::kStartStreamingSig), "start_streaming($self, callback)\n\nConnects the streaming session and delivers every event to "
            "`callback` on the dispatcher thread.");
    cls.def("stop_streaming", &stop_streaming, "stop_streaming($self)\n\nStops the session; never raises.");
    cls.def("shutdown", &stop_streaming, "shutdown($self)\n\nThe same as stop_streaming().");
    cls.def("reconnect", &reconnect,
            "reconnect($self)\n\nA new session for the registered callback, with the session's subscriptions as they "
            "stand, those a reconnect cut short did not get to send among them. For a session started with "
            "start_streaming(callback) only: it refuses a session read through batches() (RuntimeError), which a "
            "dropped connection still reconnects on its own; to replace such a session, close its reader, open "
            "another with batches() and subscribe again on it.");
    cls.def(
        "batches",
        [](const StreamView& view, std::optional<std::uint64_t> batch_size, std::optional<std::uint64_t> linger_ms,
           const std::optional<std::string>& backpressure, std::optional<std::uint64_t> capacity) {
            const Held v = held(view);
            try {
                auto stream = open_record_batch_stream(v.core->streaming, batch_size, linger_ms, backpressure, capacity);
                stop_at_exit_of(v);
                return stream;
            } catch (const nb::python_error&) {
                refuse_unusable(*v.core);  // closed while it started
                throw;
            }
        },
        nb::kw_only(), nb::arg("batch_size").none() = nb::none(), nb::arg("linger_ms").none() = nb::none(),
        nb::arg("backpressure").none() = nb::none(), nb::arg("capacity").none() = nb::none(),
        nb::sig("def batches(self, *, batch_size: int | None = None, linger_ms: int | None = None, "
                "backpressure: str | None = None, capacity: int | None = None) -> corvexa.RecordBatchStream"),
        "batches($self, *, batch_size=None, linger_ms=None, backpressure=None, capacity=None)\n\n"
        "A RecordBatchStream over a new streaming session; subscribe on this view afterwards.");
    cls.def("is_streaming", [](const StreamView& v) { return held(v).surface.is_streaming(); }, surface_docs::kIsStreaming);
    cls.def("is_authenticated", [](const StreamView& v) { return held(v).surface.is_authenticated(); },
            surface_docs::kIsAuthenticated);
    cls.def(
        "await_drain",
        [](const StreamView& v, std::uint64_t timeout_ms) {
            const Held h = held(v);
            return without_gil([&] { return h.surface.await_drain(Duration::from_millis(timeout_ms)); });
        },
        nb::arg("timeout_ms"), surface_docs::kAwaitDrain);
    cls.def(
        "subscribe", [](const StreamView& v, nb::handle sub) { send_one(v, sub, false); }, nb::arg("sub"),
        nb::sig(surface_docs::kSubscribeSig), surface_docs::kSubscribe);
    cls.def(
        "unsubscribe", [](const StreamView& v, nb::handle sub) { send_one(v, sub, true); }, nb::arg("sub"),
        nb::sig(surface_docs::kUnsubscribeSig), surface_docs::kUnsubscribe);
    cls.def(
        "subscribe_many", [](const StreamView& v, nb::handle subs) { send_many(v, subs, false); }, nb::arg("subs"),
        nb::sig(surface_docs::kSubscribeManySig), surface_docs::kSubscribeMany);
    cls.def(
        "unsubscribe_many", [](const StreamView& v, nb::handle subs) { send_many(v, subs, true); }, nb::arg("subs"),
        nb::sig(surface_docs::kUnsubscribeManySig), surface_docs::kUnsubscribeMany);
    cls.def("active_subscriptions", &contract_subscriptions, nb::sig(kActiveSubscriptionsSig),
            surface_docs::kActiveSubscriptions);
    cls.def("active_full_subscriptions", &full_subscriptions, nb::sig(kActiveFullSubscriptionsSig),
            surface_docs::kActiveFullSubscriptions);
    cls.def("panic_count", [](const StreamView& v) { return held(v).surface.panic_count(); }, surface_docs::kPanicCount);
    cls.def("dropped_event_count", [](const StreamView& v) { return held(v).surface.dropped_event_count(); },
            surface_docs::kDroppedEventCount);
    cls.def(
        "ring_capacity", [](const StreamView& v) { return static_cast<std::uint64_t>(held(v).surface.ring_capacity()); },
        surface_docs::kRingCapacity);
    cls.def(
        "ring_occupancy",
        [](const StreamView& v) { return static_cast<std::uint64_t>(held(v).surface.ring_occupancy()); },
        surface_docs::kRingOccupancy);
    cls.def("millis_since_last_event", [](const StreamView& v) { return held(v).surface.millis_since_last_event(); },
            surface_docs::kMillisSinceLastEvent);
    cls.def(
        "last_event_received_at_unix_nanos",
        [](const StreamView& v) { return held(v).surface.last_event_received_at_unix_nanos(); },
        surface_docs::kLastEventReceivedAt);
    cls.def("last_connected_addr", [](const StreamView& v) { return held(v).surface.last_connected_addr(); },
            surface_docs::kLastConnectedAddr);
}

}  // namespace corvexa::python
