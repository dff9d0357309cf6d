#pragma once
// The login handshake: after the credentials frame has been written on a fresh
// connection, read frames until the server accepts the login (Metadata) or rejects it
// (Disconnected), keeping the few control frames that may come first so the caller can
// publish them after the login event. Writes nothing and publishes nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kvbe/enums.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::kesta {

struct LoginOutcome {
    // `permissions`: the server's opaque bundle (the Metadata payload as text). It may
    // carry account details: log it at TRACE at most.
    struct Success { std::string permissions; };
    struct Rejected { kvbe::RemoveReason reason; };
    std::variant<Success, Rejected> v;
};

// What the server has sent so far, for the time-out texts.
struct HandshakeProgress {
    std::size_t frames = 0;                    // every whole frame read
    std::optional<kvbe::StreamMsgType> last;   // the last frame that carried a message code

    // "sent no login response", "answered with 1 unrecognised frame but no METADATA",
    // "answered with 12 frames but no METADATA (last: Ping)".
    std::string describe() const;
};

// At most this many control frames are kept from one handshake.
inline constexpr std::size_t kMaxKeptLoginFrames = 64;

// Reads from the unbuffered stream (so nothing after the answering frame is consumed)
// until Metadata (Success) or Disconnected (Rejected). Connected, Ping, server
// Reconnected and Restart frames are appended to `kept` in arrival order, until it holds
// kMaxKeptLoginFrames (later ones are dropped, as are other frames). Errors: the requested `stop`, the time-out, a closed or broken stream,
// a server Error frame (ConnectionRefused "server error during login: {}"). A socket
// read time-out before any frame is an Error::Io reworded to say what the server sent.
// The stop is looked at between reads, so the stream's receive time-out is its rhythm: a
// session's start and a reconnect read in short slices, which count as a read time-out
// only once the server has been silent for `timeout` since its last frame (a read past
// the deadline may go on that long); a frame other than an answer read past the deadline
// then ends the login with the time-out.
Result<LoginOutcome> wait_for_login(ByteReader& stream, std::vector<StreamControl>& kept, Duration timeout,
                                    const util::Stop& stop);

// One login on a fresh connection, on the first connect and on every reconnect alike.
struct LoginRequest {
    const auth::Credentials& credentials;
    Duration timeout;  // for the answer (wait_for_login)
    util::Stop stop;   // ends the wait when requested
    // Logged at DEBUG as "sent CREDENTIALS to {}" once the frame is out; the first connect
    // announces it, a reconnect does not (empty).
    std::string_view announce_server{};
};

struct LoginAccepted {
    std::string permissions;          // see LoginOutcome::Success
    std::vector<StreamControl> kept;  // the control frames that came before the answer
};

// A login that did not go through, by the step that stopped it.
struct LoginFailure {
    enum class Step : std::uint8_t {
        Payload,   // the credentials do not encode (build_login_payload's error)
        Write,     // the credentials frame was not written
        Answer,    // wait_for_login's error
        Rejected,  // the server answered Disconnected with `reason`
    };
    Step step;
    // Rejected: an authentication error of kind InvalidCredentials, "KESTA server rejected
    // login: {reason}", for the credential reasons (which also log the URL-encoding hint at
    // WARN); otherwise a stream error, TooManyRequests or Disconnected, "server rejected
    // login: {reason}".
    Error error;
    kvbe::RemoveReason reason = kvbe::RemoveReason::Unspecified;
};

// Writes the credentials frame (the payload is wiped on release) and waits for the answer.
std::expected<LoginAccepted, LoginFailure> log_in(ByteStream& stream, const LoginRequest& request);

// The error of a login that failed on its way (Write, Answer) with an operating-system
// I/O error (a reset, a broken pipe), with the server and the step in its text ("KESTA
// login at {server} failed while sending the credentials: ..."), its kind kept. Every
// other error comes back as it is: the login's own texts (a clean close, a truncated or
// stalled frame, the time-outs and the reworded read time-out, an Error frame) and a
// rejection, which names what the server said.
Error login_failure_error(LoginFailure failure, std::string_view server);

}  // namespace corvexa::kesta
