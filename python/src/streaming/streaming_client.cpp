// The Python `StreamingClient`: one core streaming session at a time, drained by the
// thread "corvexa-py-kesta-dispatcher" into a Python callback. The session's lifecycle
// (its start, reconnect and restore, the installed client, carried counts, drain flags
// and the teardown that never joins itself) is the core's session unit over its streaming
// state; this file keeps the callback slot and the interpreter lock, and translates.
#include "streaming/streaming_client.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/async_bridge.hpp"
#include "support/async_result.hpp"
#include "client.hpp"
#include "config.hpp"
#include "corvexa/client/live_session.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/observability/log.hpp"
#include "credentials.hpp"
#include "support/blocking.hpp"
#include "support/errors.hpp"
#include "streaming/fluent.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"
#include "streaming/stream_delivery.hpp"
#include "streaming/surface_docs.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using client::DispatcherSession;
using client::StreamingState;
using kesta::StreamingClient;

constexpr const char* kNotStarted = "streaming not started -- call start_streaming(callback) first";
// A second reconnect() that finds the session taken out by the first's turn.
constexpr const char* kOtherReconnect =
    "streaming is reconnecting -- wait for the other reconnect() to return, then make this call again";
constexpr const char* kAlreadyStarted = "streaming already started -- call stop_streaming() before start_streaming() again";
constexpr std::string_view kTarget = "corvexa::python";

[[noreturn]] void runtime_error(const std::string& text) {
    throw nb::builtin_exception(nb::exception_type::runtime_error, text.c_str());
}

constexpr client::DispatcherNames kDispatcher{
    "corvexa-py-kesta-dispatcher", kTarget,
    "corvexa-py-kesta-dispatcher panicked in event iteration machinery; StreamingClient transitioning to failed state"};

}  // namespace

PyStreamingClient::PyStreamingClient(auth::Credentials credentials, config::DirectConfig settings)
    : credentials_(std::move(credentials)),
      settings_(std::move(settings)),
      state_(StreamingState::create()) {}

PyStreamingClient::~PyStreamingClient() {
    std::optional<client::Teardown> taken = state_->take_session(std::nullopt);
    if (!taken) return;
    taken->callback.reset();
    without_gil([&] { state_->run_teardown(std::move(*taken)); });
}

std::shared_ptr<StreamingClient> PyStreamingClient::current() const {
    const auto slot = state_->load_slot();
    const auto* c = slot->active();
    return c ? *c : nullptr;
}

std::shared_ptr<StreamingClient> PyStreamingClient::current_or_raise() const {
    auto c = current();
    if (c) return c;
    // A reconnect's refusal is the same NetworkError whether the call found no session or
    // one the reconnect was replacing.
    if (client::reconnect_in_turn(*state_))
        value_or_raise(Result<void>(std::unexpected(Error::stream(StreamErrorKind::Disconnected, client::kReconnecting))));
    if (client::kept_for_reconnect(*state_))
        value_or_raise(
            Result<void>(std::unexpected(Error::stream(StreamErrorKind::Disconnected, client::kKeptForReconnect))));
    runtime_error(kNotStarted);
}

bool PyStreamingClient::session_failed() const {
    std::lock_guard lk(state_->session_mu);
    if (const auto* f = std::get_if<DispatcherSession::Failed>(&state_->session.v)) {
        log::debug(kTarget, "is_streaming: dispatcher failed", {{"reason", f->reason}});
        return true;
    }
    return false;
}

client::SessionKind PyStreamingClient::session_kind(std::shared_ptr<CallbackHandle> callback) {
    return client::SessionKind{
        kDispatcher,
        [callback = std::move(callback)](const std::shared_ptr<StreamingClient>& client) {
            // The dispatcher's second reference to the client counts the callback's faults.
            auto handler = python_event_handler(callback, [client] { client->add_panic(); });
            return client::handler_dispatch(std::move(handler), python_drain_scope());
        },
        false, nullptr};
}

void PyStreamingClient::start_streaming(nb::handle callback) {
    if (!PyCallable_Check(callback.ptr())) invalid_parameter_err("start_streaming callback must be callable").raise();
    auto mine = std::make_shared<CallbackHandle>(callback);
    // Made before the first step, so that nothing between that step and the guard below
    // can raise.
    const JobFlag left_detached;
    // The start's first step registers the callable and joins the session's stop at once
    // (taking out a session that gave up, as a stop would): a stop from here on ends this
    // start and lets go of the callable.
    auto begun = client::begin_session_start(*state_, mine);
    if (!begun) runtime_error(begun.error().why == client::StartRefused::Why::Kept ? client::kStartWhileKept
                                                                                  : kAlreadyStarted);
    // The connect and login wait as every blocking call does: Ctrl-C ends them, and so
    // does a stop_streaming() or shutdown() from another thread (the start's stop). The
    // job holds copies: it ends on the pool, after this call when it overran the bound.
    // The teardown of a session it took over warns as stop_streaming() does when it left
    // that session's dispatcher detached. A call that raises from here on leaves no session.
    try {
        run_blocking_stoppable<void>([state = state_, credentials = credentials_, streaming = settings_.streaming,
                                      reconnect = settings_.reconnect, kind = session_kind(mine), begun = *begun,
                                      on_left_detached = left_detached.setter()](
                                         const util::Stop& stop) mutable -> Result<void> {
            auto started = client::start_session(*state, {credentials, streaming, reconnect}, std::move(kind), stop,
                                                 begun, {}, on_left_detached);
            if (!started) return std::unexpected(std::move(started.error()));
            return {};
        });
        warn_if_left_detached(left_detached);
        stop_at_exit_registered();
    } catch (...) {
        stop_raised_start(*state_, mine, begun->generation);
        warn_if_left_detached(left_detached);
        throw;
    }
}

void PyStreamingClient::stop_at_exit_registered() {
    // A session still running when the interpreter exits stops there.
    stop_at_exit(state_, [state = std::weak_ptr(state_)](auto deadline) {
        if (auto st = state.lock()) (void)stop_with_callback(*st, deadline);
    });
}

void PyStreamingClient::stop_streaming() {
    if (!stop_until(drain_deadline()) && !warn_drain_timed_out()) PyErr_WriteUnraisable(nullptr);
}

bool PyStreamingClient::stop_until(std::chrono::steady_clock::time_point deadline) {
    return stop_with_callback(*state_, deadline);
}

void PyStreamingClient::visit_collectable(CollectorVisit& visit) const noexcept {
    visit(sole_callable(state_.get()));
    visit(owned_reconnect_callable(settings_));
}

void PyStreamingClient::clear_collectable() noexcept {
    clear_sole_callable(state_.get());
    release_owned_reconnect_callable(settings_);
}

bool PyStreamingClient::installed() const {
    return with_current([](const StreamingClient* c) { return c != nullptr; });
}

bool PyStreamingClient::is_streaming() const {
    return with_current([](const StreamingClient* c) { return c != nullptr && !c->is_exhausted(); }) &&
           !session_failed();
}

bool PyStreamingClient::is_authenticated() const {
    return with_current([](const StreamingClient* c) { return c != nullptr && c->is_authenticated(); }) &&
           !session_failed();
}

// `request(session, stop)` on the installed session in the blocking bridge, so that
// Ctrl-C ends a wait for room as the session's stop does; the session is let go of on the
// pool, and a refusal by a session a reconnect replaced meanwhile says to wait for it.
template <class F>
void PyStreamingClient::on_session_waiting(F request) {
    run_blocking_stoppable<void>([c = current_or_raise(), request = std::move(request)](
                                     const util::Stop& stop) mutable -> Result<void> {
        return client::call_on_session(std::move(c), [&](StreamingClient& session) { return request(session, stop); });
    });
}

void PyStreamingClient::send(const kesta::protocol::Subscription& sub, bool unsubscribe) {
    // A queue with room takes the request at once, without the interpreter lock; one
    // without waits for it in the blocking bridge.
    std::shared_ptr<StreamingClient> c = current_or_raise();
    Result<bool> r = without_gil([&] {
        return client::call_on_session(std::move(c),
                                       [&](StreamingClient& session) { return session.try_send(sub, unsubscribe); });
    });
    if (value_or_raise(std::move(r))) return;
    on_session_waiting([sub, unsubscribe](StreamingClient& session, const util::Stop& stop) {
        return unsubscribe ? session.unsubscribe(sub, stop) : session.subscribe(sub, stop);
    });
}

void PyStreamingClient::send_many(std::vector<kesta::protocol::Subscription> subs, bool unsubscribe) {
    if (subs.empty()) return;
    // A list larger than the room in the queue waits for it as the server reads.
    on_session_waiting([list = std::move(subs), unsubscribe](StreamingClient& session, const util::Stop& stop) {
        return unsubscribe ? session.unsubscribe_many(list, stop) : session.subscribe_many(list, stop);
    });
}

// The lists are copied out of the set, and their values made, without the interpreter
// lock, since the set's lock may be waited for; they become Python objects with it, a
// slice at a time. With no session, what a failed reconnect keeps for the next is listed.
nb::list PyStreamingClient::active_subscriptions() const {
    return subscriptions_to_py(without_gil([&] {
        return as_subscriptions(with_current([&](const StreamingClient* c) {
            return c ? c->active_subscriptions() : client::kept_subscriptions(*state_).value_or(client::ContractList{});
        }));
    }));
}

nb::list PyStreamingClient::active_full_subscriptions() const {
    return subscriptions_to_py(without_gil([&] {
        return as_subscriptions(with_current([&](const StreamingClient* c) {
            return c ? c->active_full_subscriptions()
                     : client::kept_full_subscriptions(*state_).value_or(client::FullList{});
        }));
    }));
}

std::uint64_t PyStreamingClient::panic_count() const {
    return state_->carried_panic_count.load() +
           with_current([](const StreamingClient* c) { return c ? c->panic_count() : 0; });
}

std::uint64_t PyStreamingClient::dropped_event_count() const {
    return state_->carried_dropped_count.load() +
           with_current([](const StreamingClient* c) { return c ? c->dropped_count() : 0; });
}

void PyStreamingClient::reconnect() {
    std::shared_ptr<CallbackHandle> handle = registered_callback(*state_);
    if (!handle) runtime_error("no callback registered -- call start_streaming(callback) before reconnect()");
    if (!installed() && !client::kept_for_reconnect(*state_))
        runtime_error(client::reconnect_in_turn(*state_) ? kOtherReconnect : kNotStarted);
    // The new session delivers to the same registered callable; a new session that does
    // not start takes the callable with the old session, as it takes the subscriptions,
    // unless the old session had given up: its refusals promised the next reconnect() both,
    // and they are kept for it.
    // The caller's thread is named, so that a callback that reconnects is not waited for
    // by its own teardown. The start and the restore wait as the start does: Ctrl-C ends
    // them, and so does a stop_streaming() or shutdown() from another thread. An old
    // dispatcher left detached in its callback warns as stop_streaming() does.
    // A callback's reconnect that finds another reconnect in its turn is told as a second
    // reconnect is, whichever step the other has reached.
    const JobFlag other_turn, left_detached;
    const client::ReconnectFor target{handle, true, std::this_thread::get_id(), other_turn.setter()};
    const auto after = [&] {
        if (installed()) stop_at_exit_registered();
        warn_if_left_detached(left_detached);
    };
    try {
        run_blocking_stoppable<void>([state = state_, credentials = credentials_, streaming = settings_.streaming,
                                      reconnect = settings_.reconnect, kind = session_kind(handle),
                                      on_left_detached = left_detached.setter(),
                                      target](const util::Stop& stop) mutable -> Result<void> {
            return client::reconnect_session(*state, {credentials, streaming, reconnect}, std::move(kind), stop,
                                             client::FailedStart::Forget, target, {}, on_left_detached);
        });
    } catch (...) {
        after();
        if (other_turn.is_set()) runtime_error(kOtherReconnect);
        throw;
    }
    after();
}

bool PyStreamingClient::await_drain(std::uint64_t timeout_ms) {
    return without_gil([&] { return state_->await_drain(Duration::from_millis(timeout_ms)); });
}

bool PyStreamingClient::stop_and_drain() {
    const auto deadline = drain_deadline();
    // A dispatcher left detached still holds its client, so the drain could only time out.
    if (!stop_until(deadline)) return false;
    return without_gil([&] { return state_->await_drain(time_left(deadline)); });
}

void PyStreamingClient::exit_teardown() {
    if (!stop_and_drain() && !warn_drain_timed_out()) throw nb::python_error();
}

std::string PyStreamingClient::repr() const {
    return std::string("StreamingClient(streaming=") + (is_streaming() ? "connected" : "none") +
           ", hosts=" + std::to_string(settings_.streaming.hosts.size()) + ")";
}

namespace {

// The settings a client keeps: validated, and the process-wide runtime made from them.
config::DirectConfig checked_settings(config::DirectConfig settings) {
    config::DirectConfig validated = value_or_raise(std::move(settings).validate());
    register_async_runtime(runtime_from_config(validated.runtime));
    return validated;
}

// The exit teardown on a blocking-pool thread under the interpreter lock; resolves to False.
async_runtime::BridgeTask exit_teardown_task(std::shared_ptr<PyRef> self) {
    constexpr const char* kCloseFailed = "streaming close task failed";
    auto job = async_runtime::detail::on_blocking_pool(
        [self]() -> async_runtime::PyOutcome {
            nb::cast<PyStreamingClient&>(self->get()).exit_teardown();
            return async_runtime::PyOutcome::ok(PyRef(nb::bool_(false)));
        },
        kCloseFailed, kCloseFailed);
    co_return co_await std::move(job);
}

void streaming_client_refs(const PyStreamingClient& self, CollectorVisit& visit) { self.visit_collectable(visit); }

void clear_streaming_client(PyStreamingClient& self) { self.clear_collectable(); }

}  // namespace

void register_streaming_client(nb::module_& m) {
    nb::class_<PyStreamingClient> cls(
        m, "StreamingClient", nb::is_final(),
        nb::type_slots(kCollectorSlots<PyStreamingClient, streaming_client_refs, clear_streaming_client>),
        "StreamingClient(creds, config)\n--\n\n"
        "A standalone streaming-only client: it opens only the streaming TLS connection, with no market-data "
        "channel and no historical login.\n\n"
        "    creds = Credentials.from_file(\"creds.txt\")\n"
        "    client = StreamingClient(creds, Config.production())\n"
        "    client.start_streaming(print)\n"
        "    client.subscribe(Contract.stock(\"AAPL\").quote())\n"
        "    client.stop_streaming()");
    cls.def(
        "__init__",
        [](PyStreamingClient* self, const PyCredentials& creds, const PyConfig& config) {
            new (self) PyStreamingClient(creds.value, checked_settings(config.snapshot()));
        },
        nb::arg("creds"), nb::arg("config"));
    cls.def_static(
        "from_file",
        [](const std::string& path, const PyConfig* config) {
            FileConnectInputs inputs = from_file_inputs(path, config);
            return std::make_unique<PyStreamingClient>(std::move(inputs.credentials),
                                                       checked_settings(std::move(inputs.settings)));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(),
        "from_file(path, config=None)\n\nA StreamingClient with the credentials of the two-line file at `path` (line 1 "
        "the e-mail, line 2 the password) and `config`, the production configuration when None. Nothing connects "
        "before start_streaming(); a missing or malformed file raises at once.\n\n"
        "    client = StreamingClient.from_file(\"creds.txt\")\n"
        "    dev = StreamingClient.from_file(\"creds.txt\", config=Config.dev())");
    cls.def("__repr__", &PyStreamingClient::repr);
    cls.def("start_streaming", &PyStreamingClient::start_streaming, nb::arg("callback"),
            nb::sig(surface_docs::kStartStreamingSig), "start_streaming($self, callback)\n\nConnects, logs in and delivers every event to `callback` on the "
            "thread corvexa-py-kesta-dispatcher.");
    cls.def("stop_streaming", &PyStreamingClient::stop_streaming,
            "stop_streaming($self)\n\nStops the session and waits for its dispatcher (never raises).");
    cls.def("shutdown", &PyStreamingClient::stop_streaming, "shutdown($self)\n\nThe same as stop_streaming().");
    cls.def("is_streaming", &PyStreamingClient::is_streaming, surface_docs::kIsStreaming);
    cls.def("is_authenticated", &PyStreamingClient::is_authenticated, surface_docs::kIsAuthenticated);
    cls.def(
        "subscribe", [](PyStreamingClient& self, nb::handle sub) { self.send(coerce_subscription(sub), false); },
        nb::arg("sub"), nb::sig(surface_docs::kSubscribeSig), surface_docs::kSubscribe);
    cls.def(
        "unsubscribe", [](PyStreamingClient& self, nb::handle sub) { self.send(coerce_subscription(sub), true); },
        nb::arg("sub"), nb::sig(surface_docs::kUnsubscribeSig), surface_docs::kUnsubscribe);
    cls.def(
        "subscribe_many",
        [](PyStreamingClient& self, nb::handle subs) { self.send_many(coerce_subscription_list(subs), false); },
        nb::arg("subs"), nb::sig(surface_docs::kSubscribeManySig), surface_docs::kSubscribeMany);
    cls.def(
        "unsubscribe_many",
        [](PyStreamingClient& self, nb::handle subs) { self.send_many(coerce_subscription_list(subs), true); },
        nb::arg("subs"), nb::sig(surface_docs::kUnsubscribeManySig), surface_docs::kUnsubscribeMany);
    cls.def("active_subscriptions", &PyStreamingClient::active_subscriptions, nb::sig(kActiveSubscriptionsSig),
            surface_docs::kActiveSubscriptions);
    cls.def("active_full_subscriptions", &PyStreamingClient::active_full_subscriptions,
            nb::sig(kActiveFullSubscriptionsSig), surface_docs::kActiveFullSubscriptions);
    cls.def("dropped_event_count", &PyStreamingClient::dropped_event_count, surface_docs::kDroppedEventCount);
    cls.def("panic_count", &PyStreamingClient::panic_count, surface_docs::kPanicCount);
    cls.def(
        "ring_occupancy",
        [](const PyStreamingClient& self) {
            return self.with_current([](const StreamingClient* c) { return c ? c->ring_occupancy() : 0; });
        },
        surface_docs::kRingOccupancy);
    cls.def(
        "ring_capacity",
        [](const PyStreamingClient& self) {
            return self.with_current([](const StreamingClient* c) { return static_cast<std::uint64_t>(c ? c->ring_size() : 0); });
        },
        surface_docs::kRingCapacity);
    cls.def(
        "millis_since_last_event",
        [](const PyStreamingClient& self) {
            return self.with_current(
                [](const StreamingClient* c) { return c ? c->millis_since_last_event() : std::nullopt; });
        },
        surface_docs::kMillisSinceLastEvent);
    cls.def(
        "last_event_received_at_unix_nanos",
        [](const PyStreamingClient& self) {
            return self.with_current(
                [](const StreamingClient* c) { return c ? c->last_event_received_at_unix_nanos() : std::int64_t{0}; });
        },
        surface_docs::kLastEventReceivedAt);
    cls.def(
        "last_connected_addr",
        [](const PyStreamingClient& self) -> std::optional<std::string> {
            return self.with_current([](const StreamingClient* c) {
                return c ? std::optional(c->last_connected_addr()) : std::nullopt;
            });
        },
        surface_docs::kLastConnectedAddr);
    cls.def("reconnect", &PyStreamingClient::reconnect,
            "reconnect($self)\n\nStops the current session and starts a new one for the registered callback, with the "
            "session's subscriptions as they stand, those a reconnect cut short did not get to send among them; "
            "blocks until the new session is connected and they are sent again. Raises "
            "RuntimeError when no callback is registered (call start_streaming() first), and the connection's error "
            "when the new session cannot connect, which lets go of the callback and the subscriptions, unless the "
            "session had stopped reconnecting for good: then both are kept for the next reconnect().");
    cls.def("await_drain", &PyStreamingClient::await_drain, nb::arg("timeout_ms"), surface_docs::kAwaitDrain);
    // The entries hand back the client itself; the signatures say so for `with ... as s`.
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> corvexa.StreamingClient"), "__enter__($self)");
    def_exit(cls, "__exit__",
        [](PyStreamingClient& self, nb::handle, nb::handle, nb::handle) {
            self.exit_teardown();
            return false;
        },
        nb::sig(kExitSig), "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)");
    cls.def("__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
            nb::sig("def __aenter__(self) -> collections.abc.Awaitable[corvexa.StreamingClient]"), "__aenter__($self)");
    def_exit(cls, "__aexit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) {
            return async_runtime::future_into_py(exit_teardown_task(std::make_shared<PyRef>(self)));
        },
        nb::sig("def __aexit__(self, _exc_type: object | None = None, _exc_value: object | None = None, "
                "_traceback: object | None = None) -> collections.abc.Awaitable[typing.Literal[False]]"),
        "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n\nThe exit teardown of __exit__, run on "
        "the runtime's blocking pool so the event loop never waits for the stop or the drain.");
    export_name(m, "StreamingClient");
}

}  // namespace corvexa::python
