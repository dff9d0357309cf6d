#include <gtest/gtest.h>

#include "corvexa/kesta/stream_error.hpp"

using namespace corvexa;
using kesta::StreamError;
using K = StreamError::Kind;

TEST(StreamError, ConvertsIntoError) {
    struct Case { K kind; std::string display; };
    const Case cases[] = {
        {K::ConnectionRefused, "stream error (ConnectionRefused): bad"},
        {K::Timeout, "stream error (Timeout): bad"},
        {K::ProtocolError, "stream error (ProtocolError): bad"},
        {K::Disconnected, "stream error (Disconnected): bad"},
        {K::TooManyRequests, "stream error (TooManyRequests): bad"},
        {K::LoginRejected, "Authentication error (InvalidCredentials): bad"},
        {K::Config, "configuration error (kesta: bad): bad"},  // no field prefix in the message
        {K::DispatcherFailed, "stream error (Disconnected): dispatcher failed: bad"},
        {K::ReentrantDrain, "stream error (ReentrantDrain): bad"},
        {K::Io, "IO error: bad"},
    };
    for (const Case& c : cases) EXPECT_EQ(Error::from(StreamError{c.kind, "bad"}).display(), c.display);

    const Error io = Error::from(StreamError{K::Io, "bad"});
    ASSERT_TRUE(io.is<Error::Io>());
    EXPECT_EQ(io.get_if<Error::Io>()->error.kind, IoErrorKind::Other);
}

TEST(StreamError, ConvertsBackFromError) {
    struct Case { Error e; K kind; std::string message; };
    const Case cases[] = {
        {Error::auth(AuthErrorKind::ServerError, "m"), K::LoginRejected, "m"},
        {Error::stream(StreamErrorKind::ConnectionRefused, "m"), K::ConnectionRefused, "m"},
        {Error::stream(StreamErrorKind::Timeout, "m"), K::Timeout, "m"},
        {Error::stream(StreamErrorKind::ProtocolError, "m"), K::ProtocolError, "m"},
        {Error::stream(StreamErrorKind::Disconnected, "m"), K::Disconnected, "m"},
        {Error::stream(StreamErrorKind::Disconnected, "dispatcher failed: boom"), K::DispatcherFailed, "boom"},
        {Error::stream(StreamErrorKind::Disconnected, "dispatcher failed:boom"), K::Disconnected, "dispatcher failed:boom"},
        {Error::stream(StreamErrorKind::TooManyRequests, "m"), K::TooManyRequests, "m"},
        {Error::stream(StreamErrorKind::ReentrantDrain, "m"), K::ReentrantDrain, "m"},
        {Error::config_invalid("streaming.timeout_ms", "bad"), K::Config, "streaming.timeout_ms: bad"},
        {Error::io(IoError{IoErrorKind::BrokenPipe, 32, "Broken pipe"}), K::Io, "Broken pipe (os error 32)"},
        {Error::Tls{TlsError{"handshake failure"}}, K::ConnectionRefused, "handshake failure"},
        {Error::timeout(1500), K::Timeout, "deadline exceeded after 1500ms"},
        {Error::decode_codec("x"), K::ProtocolError, "decode failed (codec: x): x"},
        {Error::HandlerReentrancy{}, K::ProtocolError, Error(Error::HandlerReentrancy{}).display()},
    };
    for (const Case& c : cases) {
        const StreamError s = StreamError::from(c.e);
        EXPECT_EQ(s.kind, c.kind) << c.e.debug();
        EXPECT_EQ(s.message, c.message) << c.e.debug();
    }
}

TEST(StreamError, DispatcherFailureSurvivesARoundTrip) {
    const StreamError back = StreamError::from(Error::from(StreamError{K::DispatcherFailed, "handler panicked"}));
    EXPECT_EQ(back.kind, K::DispatcherFailed);
    EXPECT_EQ(back.message, "handler panicked");
}
