#include "corvexa/client/live_session.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvexa/observability/metrics.hpp"

namespace corvexa::client {

namespace {

using kesta::StreamingClient;

Error start_stopped() { return Error::stream(StreamErrorKind::Disconnected, std::string(kesta::kStartStopped)); }

// Under `session_mu`.
Result<void> admitted_locked(StreamingState& state, const Admission& admit) {
    if (admit)
        if (auto ok = admit(); !ok) return ok;
    if (state.load_slot()->active()) return std::unexpected(session_already_started());
    return {};
}

// The turn of a start or a reconnect, waited for in stop slices: none once `stop` is
// requested first.
std::optional<std::unique_lock<std::timed_mutex>> take_turn(StreamingState& state, const util::Stop& stop) {
    std::unique_lock turn(state.change_mu, std::defer_lock);
    while (!turn.try_lock_for(util::kStopSlice))
        if (stop.requested()) return std::nullopt;
    return turn;
}

// The start itself, in its turn.
Result<std::shared_ptr<StreamingClient>> start_in_turn(StreamingState& state, const SessionInputs& inputs,
                                                       SessionKind kind, const util::Stop& watched,
                                                       std::uint64_t generation, const Admission& admit) {
    {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (watched.requested() || state.generation.load() != generation) return std::unexpected(start_stopped());
    // The connect and login hold no lock but the turn: a stop requests the session's stop
    // and goes on to the teardown, which steps the generation this install looks at.
    auto builder = kesta::StreamingClientBuilder::from_config(inputs.credentials, inputs.streaming, inputs.reconnect);
    builder.subscriptions = state.subscriptions;
    auto built = std::move(builder).build(watched);
    if (!built) return std::unexpected(kesta::to_error(std::move(built.error())));
    std::shared_ptr<StreamingClient> client = std::move(*built);
    Result<void> installed = [&]() -> Result<void> {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return ok;
        if (watched.requested() || state.generation.load() != generation) return std::unexpected(start_stopped());
        auto spawned = state.install_session_locked(client, kind.names, kind.body(client), !kind.reader,
                                                    std::move(kind.on_stall));
        if (!spawned)
            return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused,
                                                 "failed to spawn streaming dispatcher thread: " + spawned.error()));
        return {};
    }();
    if (!installed) {
        client->shutdown();
        return std::unexpected(std::move(installed.error()));
    }
    return client;
}

// Whether `session` is the installed one.
bool still_installed(StreamingState& state, const std::shared_ptr<StreamingClient>& session) {
    const auto slot = state.load_slot();
    const auto* active = slot->active();
    return active != nullptr && *active == session;
}

// The paced restore of the state's set on `session`, walking it as it is at each step.
Result<void> restore_on(const std::shared_ptr<StreamingClient>& session, const util::Stop& stop) {
    kesta::SubscriptionSet::Cursor cursor;
    auto failed = kesta::restore_subscriptions(
        [&](kesta::PendingTarget* target) { return session->restore_next(cursor, target); },
        session->replay_pace_ms(), session->replay_burst_size(), stop.also(session->shutdown_flag()));
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (failed->empty()) return {};
    return std::unexpected(kesta::partial_reconnect_error(*failed));
}

}  // namespace

Error session_already_started() {
    return Error::stream(StreamErrorKind::ConnectionRefused, "streaming already started");
}

Error session_not_started() {
    return Error::stream(StreamErrorKind::Disconnected, "streaming not started -- call start_streaming() first");
}

Error reader_reconnect_refused() { return Error::stream(StreamErrorKind::ConnectionRefused, kReaderReconnect); }

bool reader_installed(StreamingState& state) {
    std::lock_guard lk(state.session_mu);
    const auto* running = std::get_if<DispatcherSession::Running>(&state.session.v);
    return running != nullptr && !running->tracks_drain;
}

StartBegun begin_session_start(StreamingState& state) {
    std::stop_token stop = state.join_session_stop();
    return StartBegun{std::move(stop), state.generation.load()};
}

Result<std::shared_ptr<StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                       SessionKind kind, const util::Stop& stop,
                                                       const StartBegun& begun, const Admission& admit,
                                                       const Settle& settle) {
    const util::Stop watched = stop.also(begun.stop);
    auto turn = take_turn(state, watched);
    if (!turn) return std::unexpected(start_stopped());
    auto started = start_in_turn(state, inputs, std::move(kind), watched, begun.generation, admit);
    if (settle) settle(started && still_installed(state, *started));
    return started;
}

Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const Admission& admit,
                               const std::function<void()>& on_left_detached, const Settle& settle) {
    metrics::counter_add("corvexa.kesta.reconnects");
    // The session's stop is joined first: a stop that comes while this waits for its turn
    // or while the old session is torn down ends the reconnect.
    const StartBegun begun = begin_session_start(state);
    const util::Stop watched = stop.also(begun.stop);
    auto turn = take_turn(state, watched);
    if (!turn) return std::unexpected(start_stopped());
    const auto settled = [&](Result<void> r, const std::shared_ptr<StreamingClient>& session) {
        if (settle) settle(session && still_installed(state, session));
        return r;
    };
    if (reader_installed(state)) return settled(std::unexpected(reader_reconnect_refused()), nullptr);
    if (watched.requested()) return settled(std::unexpected(start_stopped()), nullptr);
    // The teardown is the reconnect's own, of what is installed now (an earlier reconnect's
    // session, when one went before in its turn). The generation it steps to is the one
    // the new session must find at its install: a stop during the teardown steps it again.
    auto taken = state.take_session(state.generation.load(), true);
    if (!taken) return settled(std::unexpected(start_stopped()), nullptr);
    const std::uint64_t generation = taken->generation;
    if (!state.run_teardown(std::move(*taken)) && on_left_detached) on_left_detached();
    auto started = start_in_turn(state, inputs, std::move(kind), watched, generation, admit);
    if (!started) {
        if (failed_start == FailedStart::Forget) state.subscriptions->forget();
        return settled(std::unexpected(std::move(started.error())), nullptr);
    }
    auto restored = restore_on(*started, watched);
    return settled(std::move(restored), *started);
}

}  // namespace corvexa::client
