#include "corvexa/kesta/stream_error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace corvexa::kesta {

using K = StreamError::Kind;

Error to_error(StreamError e) {
    auto stream = [&](StreamErrorKind k) { return Error::stream(k, std::move(e.message)); };
    switch (e.kind) {
        case K::ConnectionRefused: return stream(StreamErrorKind::ConnectionRefused);
        case K::Timeout: return stream(StreamErrorKind::Timeout);
        case K::ProtocolError: return stream(StreamErrorKind::ProtocolError);
        case K::Disconnected: return stream(StreamErrorKind::Disconnected);
        case K::TooManyRequests: return stream(StreamErrorKind::TooManyRequests);
        case K::LoginRejected: return Error::auth(AuthErrorKind::InvalidCredentials, std::move(e.message));
        case K::Config: {
            // Unlike config_invalid, the message stays the bare text.
            std::string message = e.message;
            return Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"kesta", std::move(e.message)}},
                                 std::move(message), nullptr};
        }
        case K::DispatcherFailed:
            return Error::stream(StreamErrorKind::Disconnected, fmt::format("{}{}", kDispatcherFailedPrefix, e.message));
        case K::ReentrantDrain: return stream(StreamErrorKind::ReentrantDrain);
        case K::Io: return Error::io(IoError::other(std::move(e.message)));
        case K::OutOfMemory: return Error::OutOfMemory{std::move(e.message)};
    }
    return stream(StreamErrorKind::ProtocolError);
}

Error session_refused(SessionRefusal why) {
    const auto text = [why]() -> std::string_view {
        switch (why) {
            case SessionRefusal::ShutDown: return "client is shut down";
            case SessionRefusal::IoThreadExited: return "I/O thread has exited";
            case SessionRefusal::NotAuthenticated: return "not authenticated";
            case SessionRefusal::Exhausted:
            case SessionRefusal::None: break;
        }
        return "streaming request refused";
    }();
    return Error::Stream{StreamErrorKind::Disconnected, std::string(text), why};
}

Error reconnects_exhausted(kvbe::RemoveReason reason, std::uint32_t attempts, ExhaustedAdvice advice,
                          std::string_view last_failure) {
    const std::string_view next =
        advice == ExhaustedAdvice::Reader
            ? "a batches() reader reconnects by itself after a dropped connection, and this one has stopped for "
              "good: close it and open another with batches(), then subscribe again"
            : "call reconnect() to log in again with the same callback and subscriptions, or start_streaming() to "
              "begin afresh with none";
    const std::string last = last_failure.empty() ? std::string() : fmt::format("; the last attempt: {}", last_failure);
    return Error::Stream{StreamErrorKind::Disconnected,
                         fmt::format("the session stopped reconnecting after {} attempt{} (ReconnectsExhausted: {}{}); {}",
                                     attempts, attempts == 1 ? "" : "s", kvbe::debug_name(reason), last, next),
                         SessionRefusal::Exhausted};
}

namespace {

StreamError from_stream(const Error::Stream& s) {
    switch (s.kind) {
        case StreamErrorKind::ConnectionRefused: return {K::ConnectionRefused, s.message};
        case StreamErrorKind::Timeout: return {K::Timeout, s.message};
        case StreamErrorKind::ProtocolError: return {K::ProtocolError, s.message};
        case StreamErrorKind::Disconnected:
            if (std::string_view(s.message).starts_with(kDispatcherFailedPrefix)) {
                return {K::DispatcherFailed, s.message.substr(kDispatcherFailedPrefix.size())};
            }
            return {K::Disconnected, s.message};
        case StreamErrorKind::TooManyRequests: return {K::TooManyRequests, s.message};
        case StreamErrorKind::ReentrantDrain: return {K::ReentrantDrain, s.message};
    }
    return {K::ProtocolError, s.message};
}

}  // namespace

StreamError StreamError::from(const Error& e) {
    return std::visit(
        util::overloaded{
            [](const Error::Auth& a) { return StreamError{K::LoginRejected, a.message}; },
            [](const Error::Stream& s) { return from_stream(s); },
            [](const Error::Config& c) { return StreamError{K::Config, c.message}; },
            [](const Error::Io& io) { return StreamError{K::Io, io.error.display()}; },
            [](const Error::Tls& t) { return StreamError{K::ConnectionRefused, t.error.text}; },
            [](const Error::OutOfMemory& m) { return StreamError{K::OutOfMemory, m.message}; },
            [](const Error::Timeout& t) {
                return StreamError{K::Timeout, fmt::format("deadline exceeded after {}ms", t.duration_ms)};
            },
            [&e](const auto&) { return StreamError{K::ProtocolError, e.display()}; },
        },
        e.v);
}

}  // namespace corvexa::kesta
