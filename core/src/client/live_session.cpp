#include "corvexa/client/live_session.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::client {

namespace {

using kesta::StreamingClient;
using Change = StreamingState::Change;

Error start_stopped() { return Error::stream(StreamErrorKind::Disconnected, std::string(kesta::kStartStopped)); }

bool installed_locked(StreamingState& state) { return state.load_slot()->active() != nullptr; }

// Under `session_mu`: the installed session stopped reconnecting for good, and no start or
// reconnect has its turn (one that has will replace it, or a stop ended it).
bool given_up_locked(StreamingState& state) {
    if (state.change != Change::None) return false;
    const auto slot = state.load_slot();
    const auto* c = slot->active();
    return c != nullptr && (*c)->is_exhausted();
}

// Under `session_mu`: the face's refusal, then one installed.
Result<void> admitted_locked(StreamingState& state, const Admission& admit) {
    if (admit)
        if (auto ok = admit(); !ok) return ok;
    if (installed_locked(state)) return std::unexpected(session_already_started());
    return {};
}

// The turn of a start or a reconnect, held until it goes out of scope: none once `stop` is
// requested first. The wait is on the state's condition, in stop slices, with no lock held
// between them.
class Turn {
public:
    // Under `session_mu`, with no other turn: the turn taken at once.
    static Turn take_locked(StreamingState& state, Change change) {
        state.change = change;
        return Turn(state);
    }
    // `wait` false: none at once while another has the turn.
    static std::optional<Turn> take(StreamingState& state, Change change, const util::Stop& stop, bool wait = true) {
        std::unique_lock lk(state.session_mu);
        while (state.change != Change::None) {
            if (stop.requested() || !wait) return std::nullopt;
            state.turn_cv.wait_for(lk, util::kStopSlice);
        }
        if (stop.requested()) return std::nullopt;
        return take_locked(state, change);
    }
    Turn(Turn&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (state_ == nullptr) return;
        {
            std::lock_guard lk(state_->session_mu);
            state_->change = Change::None;
        }
        state_->turn_cv.notify_all();
    }

private:
    explicit Turn(StreamingState& state) : state_(&state) {}
    StreamingState* state_;
};

}  // namespace

// The take-over's turn and its teardown of the session that gave up.
struct TakeOver {
    std::optional<Turn> turn;
    std::optional<Teardown> teardown;
};

namespace {

// Connects a session for `kind` with no lock held, then installs it in one step if nothing
// came between: no stop since the call began (`watched`), the generation unchanged since
// `generation` was read and, for a callback session, `callback` still the registered one.
Result<std::shared_ptr<StreamingClient>> connect_and_install(StreamingState& state, const SessionInputs& inputs,
                                                             SessionKind kind, const util::Stop& watched,
                                                             std::uint64_t generation,
                                                             const std::shared_ptr<void>& callback,
                                                             const Admission& admit) {
    {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (watched.requested() || state.generation.load() != generation) return std::unexpected(start_stopped());
    auto builder = kesta::StreamingClientBuilder::from_config(inputs.credentials, inputs.streaming, inputs.reconnect);
    builder.subscriptions = state.subscriptions;
    auto built = std::move(builder).build(watched);
    if (!built) return std::unexpected(kesta::to_error(std::move(built.error())));
    std::shared_ptr<StreamingClient> client = std::move(*built);
    util::sync_point("live_session.connected");
    // The thread's start waits for the thread, so it is made before the install's step; a
    // refused install ends it (the drop of `dispatcher`) once the step is over.
    auto dispatcher = state.start_dispatcher(client, kind.names, kind.body(client));
    if (!dispatcher) {
        client->shutdown();
        return std::unexpected(Error::stream(StreamErrorKind::ConnectionRefused,
                                             "failed to spawn streaming dispatcher thread: " + dispatcher.error()));
    }
    util::sync_point("live_session.dispatcher_started");
    Result<void> installed = [&]() -> Result<void> {
        std::lock_guard lk(state.session_mu);
        if (auto ok = admitted_locked(state, admit); !ok) return ok;
        if (watched.requested() || state.generation.load() != generation || state.callback != callback)
            return std::unexpected(start_stopped());
        state.install_session_locked(client, std::move(*dispatcher), !kind.reader, std::move(kind.on_stall));
        return {};
    }();
    if (!installed) {
        client->shutdown();
        return std::unexpected(std::move(installed.error()));
    }
    return client;
}

// The paced restore of the state's set on `session`, walking it as it is at each step.
Result<void> restore_on(const std::shared_ptr<StreamingClient>& session, const util::Stop& stop) {
    kesta::SubscriptionSet::Cursor cursor;
    const util::Stop restore_stop = stop.also(session->shutdown_flag());
    auto failed = kesta::restore_subscriptions(
        [&](kesta::PendingTarget* target) {
            util::sync_point("live_session.restore_step");
            return session->restore_next(cursor, target, restore_stop);
        },
        session->replay_pace_ms(), session->replay_burst_size(), restore_stop);
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (failed->empty()) return {};
    return std::unexpected(kesta::partial_reconnect_error(*failed));
}

// A start or reconnect that did not install lets go of its callback (and, on a face that
// keeps nothing of a failed reconnect, of the subscriptions) in one step, unless a session
// is installed meanwhile or the callback is no longer the registered one; the callback goes
// after the lock.
void let_go(StreamingState& state, const std::shared_ptr<void>& callback, bool forget_subscriptions) {
    std::shared_ptr<void> dropped;
    {
        std::lock_guard lk(state.session_mu);
        if (state.callback != callback || installed_locked(state)) return;
        dropped = std::move(state.callback);
        state.callback.reset();
        state.kept_for_reconnect = false;
        if (forget_subscriptions) state.subscriptions->forget();
    }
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

bool reconnect_in_turn(StreamingState& state) {
    std::lock_guard lk(state.session_mu);
    return state.change == Change::Reconnect;
}

Error session_missing(StreamingState& state, Error not_started) {
    std::lock_guard lk(state.session_mu);
    if (state.change == Change::Reconnect) return Error::stream(StreamErrorKind::Disconnected, kReconnecting);
    if (state.kept_for_reconnect) return Error::stream(StreamErrorKind::Disconnected, kKeptForReconnect);
    return not_started;
}

bool kept_for_reconnect(StreamingState& state) {
    std::lock_guard lk(state.session_mu);
    return state.kept_for_reconnect;
}

// The set is read after `session_mu` is let go of: a stop meanwhile forgets it, and the
// list read then is empty, as a stopped face's.
std::optional<ContractList> kept_subscriptions(StreamingState& state) {
    if (!kept_for_reconnect(state)) return std::nullopt;
    return state.subscriptions->contracts();
}

std::optional<FullList> kept_full_subscriptions(StreamingState& state) {
    if (!kept_for_reconnect(state)) return std::nullopt;
    return state.subscriptions->full();
}

Error session_refusal(const StreamingClient& session, Error refused) {
    if (!session.replaced()) return refused;
    const auto* stream = refused.get_if<Error::Stream>();
    if (stream == nullptr || stream->refusal == SessionRefusal::None) return refused;
    return Error::stream(StreamErrorKind::Disconnected, kReconnecting);
}

std::expected<StartBegun, StartRefused> begin_session_start(StreamingState& state, std::shared_ptr<void> callback,
                                                            const Admission& admit) {
    std::shared_ptr<TakeOver> take_over;
    std::lock_guard lk(state.session_mu);
    if (admit)
        if (auto ok = admit(); !ok) return std::unexpected(StartRefused{StartRefused::Why::Admission, ok.error()});
    if (given_up_locked(state)) {
        // The stop's own step, then this start's, with no step of another call between:
        // the stop renews the session's stop, which this start joins below.
        take_over = std::make_shared<TakeOver>();
        take_over->teardown = state.take_session_locked(std::nullopt, false);
        take_over->turn.emplace(Turn::take_locked(state, Change::Start));
    }
    if (state.callback) {
        const auto why = state.kept_for_reconnect ? StartRefused::Why::Kept : StartRefused::Why::Registered;
        return std::unexpected(StartRefused{why, session_already_started()});
    }
    if (installed_locked(state))
        return std::unexpected(StartRefused{StartRefused::Why::Installed, session_already_started()});
    state.callback = callback;
    return StartBegun{state.join_session_stop_locked(), state.generation.load(), std::move(callback),
                      std::move(take_over)};
}

Result<std::shared_ptr<StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                       SessionKind kind, const util::Stop& stop,
                                                       const StartBegun& begun, const Admission& admit,
                                                       const std::function<void()>& on_left_detached) {
    util::sync_point("live_session.start_begun");
    const util::Stop watched = stop.also(begun.stop);
    Result<std::shared_ptr<StreamingClient>> started = std::unexpected(start_stopped());
    {
        std::optional<Turn> turn;
        if (begun.take_over) {
            // The turn its first step took; the old session goes in it, whatever stop came.
            if (begun.take_over->turn) {
                turn.emplace(std::move(*begun.take_over->turn));
                begun.take_over->turn.reset();
            }
            if (auto taken = std::exchange(begun.take_over->teardown, std::nullopt)) {
                std::shared_ptr<void> old_callback = std::move(taken->callback);
                taken->callback.reset();
                old_callback.reset();
                if (!state.run_teardown(std::move(*taken)) && on_left_detached) on_left_detached();
            }
            util::sync_point("live_session.take_over_torn_down");
            if (watched.requested()) turn.reset();
        } else if (auto taken = Turn::take(state, Change::Start, watched)) {
            turn.emplace(std::move(*taken));
        }
        if (turn) started = connect_and_install(state, inputs, std::move(kind), watched, begun.generation,
                                                begun.callback, admit);
        if (!started) let_go(state, begun.callback, false);
    }
    return started;
}

void abandon_start(StreamingState& state, const StartBegun& begun) { let_go(state, begun.callback, false); }

std::optional<Teardown> take_raised_start(StreamingState& state, const std::shared_ptr<void>& callback,
                                          std::uint64_t generation) {
    std::lock_guard lk(state.session_mu);
    if (state.callback != callback || state.generation.load() != generation) return std::nullopt;
    return state.take_session_locked(std::nullopt, false);
}

Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const ReconnectFor& target, const Admission& admit,
                               const std::function<void()>& on_left_detached) {
    metrics::counter_add("corvexa.kesta.reconnects");
    // The session's stop is joined first: a stop that comes while this waits for its turn
    // or while the old session is torn down ends the reconnect.
    std::stop_token session_stop;
    {
        std::lock_guard lk(state.session_mu);
        session_stop = state.join_session_stop_locked();
        if (state.callback != target.callback) return std::unexpected(start_stopped());
    }
    const util::Stop watched = stop.also(session_stop);
    util::sync_point("live_session.reconnect_begun");
    // A callback's reconnect does not wait for another's turn: that reconnect tears the
    // callback's own session down and waits for its dispatcher, which is this very call.
    const bool from_dispatcher = state.is_dispatcher(target.caller);
    auto turn = Turn::take(state, Change::Reconnect, watched, !from_dispatcher);
    if (!turn) {
        if (from_dispatcher && !watched.requested()) {
            if (target.on_other_turn) target.on_other_turn();
            return std::unexpected(Error::stream(StreamErrorKind::Disconnected, kReconnecting));
        }
        return std::unexpected(start_stopped());
    }
    // The teardown is the reconnect's own, of what is installed now (an earlier reconnect's
    // session, when one went before in its turn). The generation it steps to is the one
    // the new session must find at its install: a stop during the teardown steps it again.
    std::optional<Teardown> taken;
    // The old session's refusals promised the next reconnect() its callback and set: it had
    // given up, or a failed reconnect kept them from it.
    bool promised = false;
    {
        std::lock_guard lk(state.session_mu);
        const auto* running = std::get_if<DispatcherSession::Running>(&state.session.v);
        if (running != nullptr && !running->tracks_drain) return std::unexpected(reader_reconnect_refused());
        if (watched.requested() || state.callback != target.callback) return std::unexpected(start_stopped());
        if (target.needs_session && !installed_locked(state) && !state.kept_for_reconnect)
            return std::unexpected(session_not_started());
        const auto slot = state.load_slot();
        const auto* installed = slot->active();
        promised = installed != nullptr ? (*installed)->is_exhausted() : state.kept_for_reconnect;
        taken = state.take_session_locked(state.generation.load(), true);
    }
    if (!taken) return std::unexpected(start_stopped());
    taken->caller = target.caller;
    const std::uint64_t generation = taken->generation;
    util::sync_point("live_session.reconnect_taken");
    if (!state.run_teardown(std::move(*taken)) && on_left_detached) on_left_detached();
    util::sync_point("live_session.reconnect_torn_down");
    auto started = connect_and_install(state, inputs, std::move(kind), watched, generation, target.callback, admit);
    if (!started) {
        if (failed_start == FailedStart::Forget && !promised) {
            let_go(state, target.callback, true);
        } else {
            std::lock_guard lk(state.session_mu);
            if (state.callback == target.callback && !installed_locked(state)) state.kept_for_reconnect = true;
        }
        return std::unexpected(std::move(started.error()));
    }
    return restore_on(*started, watched);
}

}  // namespace corvexa::client
