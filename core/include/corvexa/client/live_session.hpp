#pragma once
// The lifecycle of the one live session of a StreamingState, shared by every face that
// holds one (the unified client's stream, the binding's standalone streaming client): the
// start, the reconnect (the session's stop joined, the old session torn down by its
// generation, the start, the restore) and the paced restore over the state's one set of
// subscriptions, which the installed session owns and a restore walks as it is. Starts
// and reconnects take their turn one at a time (`change_mu`), each ending at the session's
// stop while it waits. A face keeps what is its own: what its sessions deliver to, its
// refusals and its locks; it settles its callback under the turn (`Settle`), and takes
// nothing of its own around these calls but its interpreter lock, released.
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

// A start begun: the session's stop, which it joined, and the generation it began at; a
// teardown since then (its generation stepped) refuses its install.
struct StartBegun {
    std::stop_token stop;
    std::uint64_t generation = 0;
};
// Before the face registers anything of the start's: a stop that comes after it ends the start.
StartBegun begin_session_start(StreamingState& state);

// Run at the end of a start's or a reconnect's turn, before the next one's: `installed`
// tells whether the session it started is the one installed now. No Python object may be
// released here (no lock but the turn is held, and the interpreter's is not).
using Settle = std::function<void(bool installed)>;

// Connects a session with `stop` joined to the session's, and installs it with its
// dispatcher, in its turn; refused ("streaming already started") while one is installed,
// and as the stopped start (kesta::kStartStopped) when a stop or a teardown came before
// the install.
Result<std::shared_ptr<kesta::StreamingClient>> start_session(StreamingState& state, const SessionInputs& inputs,
                                                              SessionKind kind, const util::Stop& stop,
                                                              const StartBegun& begun, const Admission& admit = {},
                                                              const Settle& settle = {});

// What a reconnect does with the subscriptions when its new session does not start: keep
// them for the next reconnect, or let them go with the session they came from.
enum class FailedStart : std::uint8_t { Keep, Forget };

// Replaces the installed session (or, with none, the one an earlier reconnect failed to
// start) by a new one, in its turn, and restores the state's subscriptions on it. A
// reader's session is refused. `stop` ends the wait for the turn, the start as a start's
// does and the restore; a stop of the session from the reconnect's first step on, its
// teardown of the old session included, ends it too. A second reconnect waits for the
// first and then replaces what the first installed. `on_left_detached` runs when the old
// session's dispatcher was still in its handler at the teardown's bound and was left
// detached.
Result<void> reconnect_session(StreamingState& state, const SessionInputs& inputs, SessionKind kind, util::Stop stop,
                               FailedStart failed_start, const Admission& admit = {},
                               const std::function<void()>& on_left_detached = {}, const Settle& settle = {});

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
