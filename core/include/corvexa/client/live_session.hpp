#pragma once
// The lifecycle of the one live session of a StreamingState, shared by every face that
// holds one (the unified client's stream, the binding's standalone streaming client): the
// start, the reconnect (the new start's stop begun, the old session torn down by its
// generation, the start, the restore) and the paced restore, with what a restore cut
// short by a stop did not send set aside for the next reconnect. A face keeps what is its
// own: what its sessions deliver to, its refusals and its locks, which it takes before
// calling in here (none of these functions takes anything but the state's own locks).
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/util/stop.hpp"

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

// A face's own refusal of a start (a closed client), asked under `session_mu` before the
// connect and again before the install; none refuses nothing.
using Admission = std::function<Result<void>()>;

// A start begun: its stop, which every stop of the session requests, and the generation
// it began at; a teardown since then (its generation stepped) refuses its install.
struct StartBegun {
    std::stop_token stop;
    std::uint64_t generation = 0;
};
// Before the face registers anything of the start's: a stop that comes after it ends the start.
StartBegun begin_session_start(StreamingState& state);

// Connects a session with `stop` joined to the start's own, and installs it with its
// dispatcher; refused ("streaming already started") while one is installed, and as the
// stopped start (kesta::kStartStopped) when a stop or a teardown came before the install.
Result<std::shared_ptr<kesta::StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                              SessionKind kind, const util::Stop& stop,
                                                              const StartBegun& begun, const Admission& admit = {});

// What a reconnect does with its snapshot when its new session does not start: set it
// aside for the next reconnect, or let it go with the session it came from.
enum class FailedStart : std::uint8_t { SetAside, Forget };

// Replaces the installed session (or, with none, the one an earlier reconnect failed to
// start) by a new one with the same subscriptions: those of the installed session, and
// whatever was set aside for it. A reader's session is refused. `stop` ends the start as
// a start's does and the restore as restore_session's does; a stop of the session from
// the reconnect's first step on, its teardown of the old session included, ends it too.
// `on_left_detached` runs when the old session's dispatcher was still in its handler at
// the teardown's bound and was left detached.
Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const Admission& admit = {},
                               const std::function<void()>& on_left_detached = {});

// Re-subscribes both lists on the installed session, paced by its replay settings, the
// failures as a partial-reconnect error. `stop` and the session's teardown end it
// (kesta::kRestoreStopped); what it had not sent by then is set aside for the next
// reconnect, unless the session was torn down meanwhile.
Result<void> restore_session(StreamingState& state, const ContractList& contracts, const FullList& full,
                             const util::Stop& stop);

// Sends `sub` on `session`; an unsubscribe that was sent also takes `sub` out of what is
// set aside, so the next reconnect does not bring it back.
Result<void> send_subscription(StreamingState& state, kesta::StreamingClient& session,
                               const kesta::protocol::Subscription& sub, bool unsubscribe);

// True when the installed session is a batch reader's.
bool reader_installed(StreamingState& state);

Error session_already_started();
Error session_not_started();
// The refusal of a reconnect of a batch reader's session, which says what a reader does.
Error reader_reconnect_refused();
inline constexpr const char* kReaderReconnect =
    "reconnect() is for callback sessions -- a batches() reader does not reconnect: close the reader and open "
    "another with batches(), then subscribe again, since the new reader starts with no subscriptions";

}  // namespace corvexa::client
