#pragma once
// The error of the streaming client, and its conversions to and from the core Error.
#include <cstdint>
#include <string>
#include <string_view>

#include "corvexa/error.hpp"
#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta {

struct StreamError {
    enum class Kind : std::uint8_t {
        ConnectionRefused, Timeout, ProtocolError, Disconnected, TooManyRequests, LoginRejected, Config,
        DispatcherFailed, ReentrantDrain, Io, OutOfMemory,
    };
    Kind kind;
    std::string message;

    // The reverse conversion: Auth -> LoginRejected; Stream by kind (a Disconnected
    // message beginning "dispatcher failed: " -> DispatcherFailed with the rest);
    // Config -> Config with the error's message; Io -> Io and Tls -> ConnectionRefused
    // with the wrapped error's display; Timeout -> "deadline exceeded after {}ms";
    // OutOfMemory -> OutOfMemory with its message; anything else -> ProtocolError with the
    // error's display text.
    static StreamError from(const Error& e);
};

// The prefix by which a Disconnected stream error is known to come from a dispatcher.
inline constexpr std::string_view kDispatcherFailedPrefix = "dispatcher failed: ";

// The Disconnected refusal of a request by a session that is shut down, whose io thread
// has exited, or that is not logged in ("client is shut down", "I/O thread has exited",
// "not authenticated"), carrying its kind.
Error session_refused(SessionRefusal why);

// Who is told that a session stopped reconnecting: a callback session's caller, who can
// reconnect() it, or a batches() reader's, whose session no reconnect() replaces.
enum class ExhaustedAdvice : std::uint8_t { Reconnect, Reader };

// The Disconnected refusal (SessionRefusal::Exhausted) of every request to a session that
// stopped reconnecting for good: the reason of its last drop, the attempts it made, the last
// attempt's failure when the reason does not name it, and what the caller does next.
Error reconnects_exhausted(kvbe::RemoveReason reason, std::uint32_t attempts,
                           ExhaustedAdvice advice = ExhaustedAdvice::Reconnect, std::string_view last_failure = {});

// Five kinds become Error::Stream of the same kind, ReentrantDrain likewise;
// LoginRejected Auth/InvalidCredentials; Config a Config/InvalidValue on field "kesta"
// whose message is the bare text; DispatcherFailed Stream/Disconnected with
// "dispatcher failed: {}"; Io an I/O error of kind Other with the text; OutOfMemory the
// core's OutOfMemory (Python's MemoryError) with the text.
Error to_error(StreamError e);

}  // namespace corvexa::kesta
