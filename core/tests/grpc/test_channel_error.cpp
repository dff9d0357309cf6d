#include <gtest/gtest.h>

#include "corvexa/grpc/channel_error.hpp"

using namespace corvexa;
using grpc::ChannelError;
using grpc::Status;

TEST(Status, DisplayOmitsAnEmptyMessage) {
    EXPECT_EQ((Status{14, "unavailable", std::nullopt, std::nullopt}.display()), "grpc-status=14: unavailable");
    EXPECT_EQ((Status{8, "", Duration::from_secs(1), 429}.display()), "grpc-status=8");
}

TEST(Status, ConvertsToGrpcWithCodeClassification) {
    struct Case { std::uint32_t code; GrpcStatusKind kind; };
    for (const Case& c : {Case{0, GrpcStatusKind::Ok}, Case{4, GrpcStatusKind::DeadlineExceeded},
                          Case{16, GrpcStatusKind::Unauthenticated}, Case{17, GrpcStatusKind::Unknown},
                          Case{static_cast<std::uint32_t>(-1), GrpcStatusKind::Unknown}}) {
        const Error e = Error::from(Status{c.code, "msg", Duration{3, 500}, 503});
        const auto* g = e.get_if<Error::Grpc>();
        ASSERT_NE(g, nullptr) << c.code;
        EXPECT_EQ(g->kind, c.kind) << c.code;
        EXPECT_EQ(g->message, "msg");  // the bare message, not the status display
        EXPECT_EQ(g->retry_after, (Duration{3, 500}));
        EXPECT_EQ(g->http_status_code, 503);
    }
}

TEST(ChannelError, DisplayAndConversionByVariant) {
    struct Case { ChannelError e; std::string text; TransportErrorKind kind; };
    const Case cases[] = {
        {{ChannelError::TcpConnect{"h.example", 443, IoError::from_errno(ECONNREFUSED)}},
         "tcp connect to h.example:443: Connection refused (os error 111)", TransportErrorKind::Tcp},
        {{ChannelError::TlsHandshake{"h.example", IoError{IoErrorKind::TimedOut, 0, "timed out"}}},
         "tls handshake to h.example: timed out", TransportErrorKind::Tls},
        {{ChannelError::InvalidServerName{"bad\"host"}}, "invalid server name \"bad\\\"host\" for TLS",
         TransportErrorKind::InvalidServerName},
        {{ChannelError::H2Handshake{"x"}}, "h2 handshake: x", TransportErrorKind::H2Handshake},
        {{ChannelError::H2Stream{"x"}}, "h2 stream: x", TransportErrorKind::H2Stream},
        {{ChannelError::H2StreamRefused{"x"}}, "h2 stream refused: x", TransportErrorKind::H2StreamRefused},
        {{ChannelError::InvalidMethodPath{"https://a b:1", "invalid URI"}},
         "invalid method path \"https://a b:1\": invalid URI", TransportErrorKind::InvalidPath},
        {{ChannelError::ConnectionClosed{"goaway"}}, "h2 connection closed: goaway", TransportErrorKind::ConnectionClosed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.display(), c.text);
        const Error e = Error::from(c.e);
        const auto* t = e.get_if<Error::Transport>();
        ASSERT_NE(t, nullptr) << c.text;
        EXPECT_EQ(t->kind, c.kind) << c.text;
        EXPECT_EQ(t->message, c.text);
    }
}

TEST(ChannelError, RpcKeepsTheServerStatus) {
    const ChannelError rpc{ChannelError::Rpc{Status{8, "quota", Duration::from_secs(2), std::nullopt}}};
    EXPECT_EQ(rpc.display(), "rpc failed: grpc-status=8: quota");
    const Error e = Error::from(rpc);
    EXPECT_EQ(e.display(), "gRPC status ResourceExhausted: quota");
    EXPECT_EQ(e.retry_after(), Duration::from_secs(2));
}

TEST(ChannelError, DeadlineBecomesTimeoutNeverTransport) {
    const ChannelError deadline{ChannelError::DeadlineElapsed{250}};
    EXPECT_EQ(deadline.display(), "rpc deadline 250ms elapsed");
    const Error e = Error::from(deadline);
    ASSERT_TRUE(e.is<Error::Timeout>());
    EXPECT_EQ(e.display(), "Request deadline exceeded after 250 ms");
}
