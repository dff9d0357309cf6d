#pragma once
// The lifecycle of the one live session of a StreamingState, shared by every face that
// holds one (the unified client's stream, the binding's standalone streaming client): the
// start, the reconnect (the session's stop joined, the old session torn down by its
// generation, the start, the restore) and the paced restore over the state's one set of
// subscriptions, which the installed session owns and a restore walks as it is.
//
// The owner's rule: every change of the session's state (the session installed, the
// callback registered, the turn, the stop, the generation) is one step under the state's
// `session_mu`, and the steps of a start and a reconnect are these, in this order:
//   begin   the callback registered and the session's stop joined (start), or the
//           callback checked and the stop joined (reconnect); a start that finds the
//           installed session given up takes it out in the same step, as a stop does, and
//           takes its turn there too, so its teardown of that session is already its own;
//   turn    `change` taken, waited for in stop slices while another start or reconnect
//           has it, never under a lock;
//   take    (reconnect) the installed session taken out, the subscriptions kept;
//   install the new session installed, only if no stop came since `begin` and the
//           generation is the one the start began at (the one its own take stepped to);
//   settle  (a start or reconnect that did not install) the callback let go of or kept,
//           by the face's rule, and the turn given back.
// A stop is one step: the session's stop requested, the session and the callback taken
// out, the subscriptions forgotten, the generation stepped, the turn of the start or
// reconnect it ends marked ended (held until that call returns, told to no caller), and
// the dispatchers that the teardowns in flight (a reconnect's take, a reader's close)
// still drain taken on, which its run ends within its bound as it ends its own session's.
// So from the stop's step on, every call is told what a face with no session tells it,
// however long the reconnect the stop ended takes to return. Between the steps the caller
// connects, logs in, tears down and restores with no lock held. A face keeps only its
// refusals and texts, and what its sessions deliver to.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/util/stop.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::client {

// What a session is connected with, read for the length of the call.
struct SessionInputs {
    const auth::Credentials& credentials;
    const config::StreamingConfig& streaming;
    const config::ReconnectConfig& reconnect;
};

// How a face's sessions dispatch.
struct SessionKind {
    DispatcherNames names;
    // The dispatch of the session of `client`, made once that client is connected.
    std::function<DispatchBody(const std::shared_ptr<kesta::StreamingClient>&)> body;
    // A batch reader's session: its teardown records no drain, and no reconnect replaces it.
    bool reader = false;
    std::function<void()> on_stall;  // run by a teardown whose dispatcher outlives the shutdown by 250 ms
};

// A face's own refusal of a start (a closed client), asked under `session_mu` when the
// start begins and again at its install; none refuses nothing.
using Admission = std::function<Result<void>()>;

// What a start that took over a session that gave up holds from its first step: that
// session's teardown, still to run, and the start's turn, given back when the start
// returns, or when the last copy of its StartBegun goes with no start made.
struct TakeOver;

// A start begun: the session's stop, which it joined, the generation it began at (a
// teardown since then refuses its install) and the callback it registered.
struct StartBegun {
    std::stop_token stop;
    std::uint64_t generation = 0;
    std::shared_ptr<void> callback;
    std::shared_ptr<TakeOver> take_over;  // set when the start took over a session that gave up
};

// Why a start was refused at its first step.
struct StartRefused {
    enum class Why : std::uint8_t {
        Admission,  // the face's own refusal (`error`)
        Installed,  // a session is installed (`error`: session_already_started())
        Registered,  // a callback is registered: a start in flight, or a callback session
        Kept,  // a failed reconnect kept the callback and the subscriptions for the next one
    };
    Why why;
    Error error;
};

// The first step of every start, on every face: in one step under `session_mu`, refused
// while a session is installed or a callback is registered, it joins the session's stop and
// registers `callback` (null for a batch reader's session, which has none). A stop that
// comes after it ends the start and lets go of the callback. An installed session that
// stopped reconnecting for good is no refusal: while no start or reconnect has its turn,
// the same step takes it out as a stop does (its callback and subscriptions let go of) and
// takes the start's turn, so that the start is one like any other from here on and a stop
// at any later step of it, the old session's teardown included, ends it.
std::expected<StartBegun, StartRefused> begin_session_start(StreamingState& state, std::shared_ptr<void> callback,
                                                            const Admission& admit = {});

// Connects a session with `stop` joined to the session's, and installs it with its
// dispatcher, in its turn; refused ("streaming already started") while one is installed,
// and as the stopped start (kesta::kStartStopped) when a stop or a teardown came before
// the install. A start that took over a session that gave up first tears that session
// down, in the turn its first step took (`on_left_detached` runs when that session's
// dispatcher was left detached at the bound). A start that does not install lets go of
// the callback it registered, unless a session that delivers to it is installed (a
// reconnect that went first).
Result<std::shared_ptr<kesta::StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                              SessionKind kind, const util::Stop& stop,
                                                              const StartBegun& begun, const Admission& admit = {},
                                                              const std::function<void()>& on_left_detached = {});

// A start its caller gave up on (a Ctrl-C whose wait outran its bound): the callback it
// registered is let go of now, unless a session delivering to it is installed; the start,
// still on its way, then refuses its install.
void abandon_start(StreamingState& state, const StartBegun& begun);

// A start whose call raised after its first step, whatever step it reached: when
// `callback` is still the registered one and the generation is still the one its first step
// read (`StartBegun::generation`), the session is taken out as a stop takes it (an install
// the start made ends, one still on its way is refused) and the teardown is returned for
// the face to run; none when a stop, a teardown or a reconnect has come since (a user's
// reconnect() that installed a session of its own for the same callback keeps it). A call
// that raises then leaves no session of its own behind it.
std::optional<Teardown> take_raised_start(StreamingState& state, const std::shared_ptr<void>& callback,
                                          std::uint64_t generation);

// What a reconnect does with the subscriptions and the callback when its new session does
// not start: keep them for the next reconnect, or let them go with the session they came
// from. Forget keeps them too when the reconnect replaced a session that stopped
// reconnecting for good, or one a failed reconnect kept them from: that session's refusals
// promised the next reconnect() the same callback and subscriptions.
enum class FailedStart : std::uint8_t { Keep, Forget };

// What a reconnect is for: the face's registered callback (`callback`, which must still be
// the registered one), on the installed session or on what a failed reconnect kept, or
// (`needs_session` false) also on none.
struct ReconnectFor {
    std::shared_ptr<void> callback;
    bool needs_session = false;
    // The thread of the face's caller; when it is the dispatcher of the session torn down (a
    // callback that reconnects), the teardown does not wait for it.
    std::thread::id caller = std::this_thread::get_id();
    // Runs when that callback's reconnect finds another reconnect in its turn and is refused
    // at once (kReconnecting), so that a face can tell it as its own second reconnect.
    std::function<void()> on_other_turn = {};
};

// Replaces the installed session (or, with none, the one an earlier reconnect failed to
// start) by a new one, in its turn, and restores the state's subscriptions on it. A
// reader's session is refused. `stop` ends the wait for the turn, the start as a start's
// does and the restore; a stop of the session from the reconnect's first step on, its
// teardown of the old session included, ends it too. A second reconnect waits for the
// first and then replaces what the first installed. `on_left_detached` runs when the old
// session's dispatcher was still in its handler at the teardown's bound and was left
// detached.
Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const ReconnectFor& target, const Admission& admit = {},
                               const std::function<void()>& on_left_detached = {});

// The error of a call that needs the installed session when there is none: the face's own
// `not_started`; while a reconnect that no stop ended has its turn, kReconnecting; while a
// failed reconnect keeps the callback and the subscriptions, kKeptForReconnect.
Error session_missing(StreamingState& state, Error not_started);
// Whether a failed reconnect keeps the callback and the subscriptions for the next one.
bool kept_for_reconnect(StreamingState& state);
// The state's set when a failed reconnect keeps it, else nullopt.
std::optional<ContractList> kept_subscriptions(StreamingState& state);
std::optional<FullList> kept_full_subscriptions(StreamingState& state);
// What a call's refusal by `session` tells its caller: a session that a reconnect replaced
// (taken out before or while the call ran, kesta::StreamingClient::replaced) refuses
// because of that reconnect, so its refusals that carry a SessionRefusal kind ("client is
// shut down", "I/O thread has exited", "not authenticated") become kReconnecting; any other
// refusal is returned as it is. So a call made at any step of a reconnect is told to wait
// for it, never that the client is shut down, until a stop ends the reconnect: from then on
// the refusal is the stop's, as it is where the stop ended no reconnect.
Error session_refusal(const kesta::StreamingClient& session, Error refused);
// `call(*session)` by a call that found `session` installed, its refusal told as
// session_refusal does; the session is let go of here, on the calling thread.
template <class F>
auto call_on_session(std::shared_ptr<kesta::StreamingClient> session, F&& call) {
    util::sync_point("live_session.call_has_session");
    auto r = call(*session);
    if (!r) r = std::unexpected(session_refusal(*session, std::move(r.error())));
    session.reset();
    return r;
}
inline constexpr const char* kReconnecting =
    "streaming is reconnecting -- wait for reconnect() to return, then make this call again";
// Whether a reconnect has its turn and no stop has ended it.
bool reconnect_in_turn(StreamingState& state);

// True when the installed session is a batch reader's.
bool reader_installed(StreamingState& state);

Error session_already_started();
Error session_not_started();
// The refusal of a reconnect of a batch reader's session, which says what a reader does.
Error reader_reconnect_refused();
// What a call that needs the session is told while a failed reconnect keeps the callback
// and the subscriptions, and what a start is told then.
inline constexpr const char* kKeptForReconnect =
    "no session is connected: the last reconnect() failed, and the session's callback and subscriptions are kept "
    "for the next one -- call reconnect() again to restore them, or stop_streaming() to let them go and start "
    "afresh";
inline constexpr const char* kStartWhileKept =
    "start_streaming() is refused while a failed reconnect() keeps the session's callback and subscriptions for "
    "the next reconnect() -- call reconnect() again, or stop_streaming() to let them go, then start_streaming()";
// The refusal of a batches() reader while a failed reconnect keeps the subscriptions.
inline constexpr const char* kReaderWhileKept =
    "batches() is refused while a failed reconnect() keeps the session's callback and subscriptions for the next "
    "reconnect() -- call reconnect() again, or stop_streaming() to let them go, then batches()";
inline constexpr const char* kReaderReconnect =
    "reconnect() replaces a session started with start_streaming(callback) -- a batches() reader's session "
    "reconnects by itself after a dropped connection; to start afresh, close the reader and open another with "
    "batches(), then subscribe again, since the new reader starts with no subscriptions";

}  // namespace corvexa::client
