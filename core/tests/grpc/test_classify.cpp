// Each failure report becomes exactly one ChannelError variant, by the first known cause.
#include <gtest/gtest.h>

#include "corvexa/grpc/classify.hpp"

using namespace corvexa;
using namespace corvexa::grpc;
using K = H2Error::Kind;

namespace {

LayerStatus with_causes(std::vector<Cause> causes) { return LayerStatus{14, "transport", {}, {}, std::move(causes)}; }

}  // namespace

TEST(Classify, Statuses) {
    struct Case {
        const char* what;
        LayerStatus status;
        std::string display;
    };
    const Case cases[] = {
        {"server status", LayerStatus{14, "", {}, {}, {}}, "rpc failed: grpc-status=14"},
        {"unknown causes only", with_causes({ConnectorError{ConnectorError::InvalidServerName{"x"}}}),
         "h2 connection closed: status: 14, message: \"transport\""},
        {"refused after unknown", with_causes({ConnectorError{ConnectorError::InvalidServerName{"x"}},
                                               H2Error{K::Reset, 7, "reset 7"}}),
         "h2 stream refused: reset 7"},
        {"outer io wins", with_causes({IoError{IoErrorKind::ConnectionReset, 0, "reset by peer"}, H2Error{K::Reset, 7, "r"}}),
         "h2 connection closed: reset by peer"},
        {"goaway refused", with_causes({H2Error{K::GoAway, 7, "going away"}}), "h2 connection closed: going away"},
        // This side's GOAWAY over a fault of the server's is the server's failure.
        {"server's fault",
         with_causes({H2Error{K::Violation, 1, "the server broke it"}, IoError{IoErrorKind::UnexpectedEof, 0, "eof"}}),
         "rpc failed: grpc-status=13: the server broke it"},
        {"cancel", with_causes({H2Error{K::Reset, 8, "cancelled"}}), "h2 stream: cancelled"},
        {"internal", with_causes({H2Error{K::Reason, 2, "internal"}}), "h2 stream: internal"},
        {"inactive stream", with_causes({H2Error{K::User, 0, "send on inactive stream"}}),
         "h2 connection closed: send on inactive stream"},
        {"other user error", with_causes({H2Error{K::User, 0, "misuse"}}), "h2 stream: misuse"},
        {"connect failure", with_causes({ConnectFailure{"cannot connect"}}), "h2 connection closed: cannot connect"},
        {"timeout", with_causes({TimeoutExpired{"late"}}), "rpc deadline 0ms elapsed"},
        {"memory", with_causes({IoError{IoErrorKind::OutOfMemory, 0, "could not allocate a buffer"}}),
         "could not allocate a buffer"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_status(c.status).display(), c.display) << c.what;
    EXPECT_EQ(classify_status(with_causes({TimeoutExpired{"late"}}), 1500).display(), "rpc deadline 1500ms elapsed");
}

TEST(Classify, ConnectAndDispatchFailures) {
    const IoError refused{IoErrorKind::ConnectionRefused, 0, "Connection refused"};
    const IoError timed_out{IoErrorKind::TimedOut, 0, "timed out"};
    struct Case {
        const char* what;
        TransportError e;
        std::string display;
    };
    const Case cases[] = {
        {"tcp", {"x", {ConnectorError{ConnectorError::Tcp{refused}}}}, "tcp connect to h:443: Connection refused"},
        {"tcp timed out stays tcp", {"x", {ConnectorError{ConnectorError::Tcp{timed_out}}}}, "tcp connect to h:443: timed out"},
        {"tls", {"x", {ConnectorError{ConnectorError::Tls{IoError{IoErrorKind::UnexpectedEof, 0, "tls handshake eof"}}}}},
         "tls handshake to h: tls handshake eof"},
        {"server name", {"x", {ConnectorError{ConnectorError::InvalidServerName{"a\"b"}}}},
         "invalid server name \"a\\\"b\" for TLS"},
        {"io timed out", {"x", {timed_out}}, "h2 connection closed: connect to h:443 timed out: timed out"},
        {"other io", {"x", {refused}}, "tcp connect to h:443: Connection refused"},
        {"h2", {"x", {H2Error{K::GoAway, 0, "gone"}}}, "h2 connection closed: gone"},
        {"no cause", {"handshake broke", {}}, "h2 handshake: handshake broke"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_connect_error("h", 443, c.e).display(), c.display) << c.what;

    EXPECT_EQ(classify_dispatch_error("h", {"lost", {refused}}).display(), "h2 connection closed: lost");
    EXPECT_EQ(classify_dispatch_error("h", {"lost", {refused, H2Error{K::Reset, 7, "refused"}}}).display(),
              "h2 stream refused: refused");
    // A reconnect whose handshake refuses the certificate fails as the first connect
    // would; a handshake cut short may be a restarting server.
    const IoError eof{IoErrorKind::UnexpectedEof, 0, "tls handshake eof"};
    const IoError expired{IoErrorKind::InvalidData, 0, "certificate verify failed (certificate has expired)"};
    const ChannelError bad_cert = classify_dispatch_error(
        "h", {"tls handshake: x", {ConnectorError{ConnectorError::Tls{expired, true}}}});
    EXPECT_TRUE(std::holds_alternative<ChannelError::TlsHandshake>(bad_cert.v));
    EXPECT_EQ(bad_cert.display(), "tls handshake to h: certificate verify failed (certificate has expired)");
    EXPECT_EQ(classify_dispatch_error("h", {"tls handshake: tls handshake eof", {ConnectorError{ConnectorError::Tls{eof}}}})
                  .display(),
              "h2 connection closed: tls handshake: tls handshake eof");
}

TEST(Classify, CaughtFaultsBecomeInternalStatuses) {
    auto display = [](std::exception_ptr p) { return classify_poll_panic(std::move(p)).display(); };
    EXPECT_EQ(display(std::make_exception_ptr(std::runtime_error("boom"))),
              "rpc failed: grpc-status=13: server sent an undecodable status trailer: boom");
    EXPECT_EQ(display(std::make_exception_ptr(42)),
              "rpc failed: grpc-status=13: server sent an undecodable status trailer: non-string panic payload");
    const auto e = classify_poll_panic(std::make_exception_ptr(std::string("text")));
    const auto& st = std::get<ChannelError::Rpc>(e.v).status;
    EXPECT_EQ(st.message, "server sent an undecodable status trailer: text");
    EXPECT_FALSE(st.retry_after);
    EXPECT_FALSE(st.http_status_code);
}
