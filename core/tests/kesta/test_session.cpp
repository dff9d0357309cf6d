// A whole session against a local TLS server: pinned connect, login, the io loop's
// events, a subscription and the STOP frame at shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/login.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "kesta/recording_publisher.hpp"
#include "kesta/script_stream.hpp"
#include "kesta/tls_server.hpp"
#include "util/async_test_support.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;
using test::Bytes;
using test::frame_bytes;

namespace {

// What the server saw: the frames the client sent, in order.
struct ServerLog {
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
};

void send(SSL* ssl, const Bytes& bytes) { SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }

bool read_frame(SSL* ssl, ServerLog& log) {
    std::uint8_t header[2];
    if (!test::ssl_read_exact(ssl, header, 2)) return false;
    Bytes payload(header[0]);
    if (!test::ssl_read_exact(ssl, payload.data(), payload.size())) return false;
    std::lock_guard lk(log.mu);
    log.frames.emplace_back(header[1], std::move(payload));
    return true;
}

}  // namespace

TEST(KestaSession, LoginEventsSubscriptionAndStopOverPinnedTls) {
    test::TestKey key;
    test::TestCert cert(key, -86400, 86400);
    ServerLog seen;
    std::optional<test::TlsTestServer> server;
    server.emplace(key, cert, [&](SSL* ssl) {
        if (!read_frame(ssl, seen)) return;  // the credentials
        Bytes contract{0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 0};
        // Quote row for contract 1: ms 1, sizes/exchanges/conditions, bid 100, ask 101, price type 10, date.
        const Bytes quote{0x1B, 0x1B, 0x1B, 0x2B, 0x10, 0x0B, 0x0B, 0x4B, 0x5B,
                          0x10, 0x1B, 0x0B, 0x10, 0xB2, 0x02, 0x50, 0x11, 0x7D};
        for (const Bytes& f : {frame_bytes(4, {}), frame_bytes(3, {'p', 'e', 'r', 'm'}), frame_bytes(20, contract),
                               frame_bytes(21, quote)})
            send(ssl, f);
        while (read_frame(ssl, seen)) {
            std::lock_guard lk(seen.mu);
            if (seen.frames.back().first == 32) break;
        }
    });

    auto verifier = *streaming_verifier(cert.pin_hex(), {"127.0.0.1"});
    auto conn = connect_to_servers({{"127.0.0.1", server->port}}, Duration::from_secs(2), Duration::from_secs(2),
                                   Duration::from_secs(2), KeepaliveSettings{}, util::Stop::never(), *verifier);
    ASSERT_TRUE(conn) << conn.error().display();
    auto login = protocol::build_login_payload(auth::Credentials("me@x.com", "pw"));
    ASSERT_TRUE(login);
    ASSERT_TRUE(write_raw_frame(*conn->stream, 0, *login));
    std::vector<StreamControl> kept;
    auto outcome = wait_for_login(*conn->stream, kept, Duration::from_secs(2), util::Stop::never());
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_TRUE(conn->stream->set_read_timeout(Duration::from_millis(25)));

    auto published = std::make_shared<test::Published>();
    auto shared = std::make_shared<IoShared>();
    auto [queue, sender] = IoCommandQueue::create(16384, Duration::from_secs(5));
    IoLoopContext context;
    context.stream = std::move(conn->stream);
    context.commands = queue;
    context.publisher = std::make_unique<test::FakePublisher>(published);
    context.login_permissions = std::get<LoginOutcome::Success>(outcome->v).permissions;
    context.prelogin_frames = std::move(kept);
    context.read_timeout = Duration::from_secs(2);
    context.shared = shared;
    std::thread io([&context] { io_loop(std::move(context)); });

    ASSERT_TRUE(util::testing::eventually([&] { return published->count >= 4; }));
    ASSERT_TRUE(sender.try_send(io_command::WriteFrame{21, {0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 0}}));
    ASSERT_TRUE(sender.try_send(io_command::Shutdown{}));
    io.join();

    std::vector<std::string> events;
    for (const auto& e : published->events) events.push_back(test::describe(e));
    EXPECT_EQ(events, (std::vector<std::string>{"Connected", "LoginSuccess perm", "ContractAssigned", "Data SPY STOCK"}));
    const auto& q = std::get<data::Quote>(std::get<StreamData>(published->events[3].v).v);
    EXPECT_EQ(q.bid, 100.0);
    EXPECT_EQ(q.ask, 101.0);
    EXPECT_EQ(q.date, 20250117);

    server.reset();  // waits for the server to have read everything the client sent
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.frames[0].first, 0);
    EXPECT_EQ(Bytes(seen.frames[0].second.begin(), seen.frames[0].second.begin() + 3), (Bytes{0, 0, 8}));
    EXPECT_EQ(seen.frames[1], (std::pair<std::uint8_t, Bytes>{21, {0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 0}}));
    EXPECT_EQ(seen.frames[2], (std::pair<std::uint8_t, Bytes>{32, {0}}));
}
