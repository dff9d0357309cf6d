#pragma once
// The Python `StreamingClient`: a streaming-only session with its own dispatcher thread
// that hands every event to a Python callback.
#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/client/live_session.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "client.hpp"
#include "streaming/stream_delivery.hpp"
#include "support/collector.hpp"

namespace corvexa::python {

// What a session is (installed, its callback, its turn, its stop) is the streaming state's,
// changed in the steps of client/live_session; this face keeps its refusals and texts.
class PyStreamingClient {
public:
    PyStreamingClient(auth::Credentials credentials, config::DirectConfig settings);
    // Shuts the session down; joins the dispatcher except from the dispatcher itself.
    ~PyStreamingClient();
    PyStreamingClient(const PyStreamingClient&) = delete;
    PyStreamingClient& operator=(const PyStreamingClient&) = delete;

    void start_streaming(nanobind::handle callback);
    // Never raises; a second call finds nothing to stop. A dispatcher still inside the
    // callback at the bound is left detached with a RuntimeWarning.
    void stop_streaming();
    // The stop, waiting for the dispatcher until `deadline`; false when it was left detached.
    bool stop_until(std::chrono::steady_clock::time_point deadline);
    // The stop, then the drain wait, both within one bound; false when that ran out.
    bool stop_and_drain();
    void reconnect();
    // One request; past the room in the session's queue it waits for room, ended by Ctrl-C.
    void send(const kesta::protocol::Subscription& sub, bool unsubscribe);
    // Each in order, in commands that wait for room as one request does; an empty list
    // sends nothing, even before a start. The list is let go of on the pool, without the
    // interpreter lock.
    void send_many(std::vector<kesta::protocol::Subscription> subs, bool unsubscribe);
    bool await_drain(std::uint64_t timeout_ms);
    // stop_and_drain, with a RuntimeWarning when it ran out (raised when the warning raises).
    void exit_teardown();

    bool is_streaming() const;
    bool is_authenticated() const;
    nanobind::list active_subscriptions() const;
    nanobind::list active_full_subscriptions() const;
    std::uint64_t panic_count() const;
    std::uint64_t dropped_event_count() const;
    std::string repr() const;
    // `f(client or null)` on the installed core client. Only the slot is held meanwhile,
    // so a reader never ends up releasing a client (which joins threads) itself.
    template <class F>
    auto with_current(F&& f) const {
        const auto slot = state_->load_slot();
        const auto* c = slot->active();
        return f(c ? c->get() : static_cast<const kesta::StreamingClient*>(nullptr));
    }
    // For the collector: the registered callable when only this client holds it (no
    // dispatcher runs), and the reconnect callable when no Config or session shares it;
    // and the clear, which lets go of both (needs the lock).
    void visit_collectable(CollectorVisit& visit) const noexcept;
    void clear_collectable() noexcept;
    // A new reference to the installed core client, or null; release it without the
    // interpreter lock.
    std::shared_ptr<kesta::StreamingClient> current() const;

private:
    // The sessions of this client deliver to `callback` on "corvexa-py-kesta-dispatcher".
    static client::SessionKind session_kind(std::shared_ptr<CallbackHandle> callback);
    void stop_at_exit_registered();
    bool installed() const;
    std::shared_ptr<kesta::StreamingClient> current_or_raise() const;
    template <class F>
    void on_session_waiting(F request);
    bool session_failed() const;

    auth::Credentials credentials_;
    config::DirectConfig settings_;
    std::shared_ptr<client::StreamingState> state_;
};

void register_streaming_client(nanobind::module_& m);
// StreamingSession, and the `streaming(callback)` methods of Client and StreamingClient.
void register_streaming_session(nanobind::module_& m);

}  // namespace corvexa::python
