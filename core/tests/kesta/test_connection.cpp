#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "corvexa/flatfiles/framing.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/login.hpp"
#include "kesta/recording_publisher.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/tls_server.hpp"
#include "support/peer_process.hpp"
#include "support/process_memory.hpp"
#include "util/async_test_support.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using test::TestCert;
using test::TestKey;
using test::TlsTestServer;

namespace {

constexpr std::int64_t kDay = 86400;

Result<Connection> connect(const config::HostList& hosts, const PinnedVerifier& verifier,
                           const util::Stop& stop = util::Stop::never()) {
    return connect_to_servers(hosts, Duration::from_millis(2000), Duration::from_millis(2000),
                              Duration::from_millis(2000), KeepaliveSettings{}, stop, verifier);
}

std::shared_ptr<const PinnedVerifier> verifier_for(const TestCert& cert, std::vector<std::string> hosts) {
    return *streaming_verifier(cert.pin_hex(), hosts);
}

std::string error_text(const Result<Connection>& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(OrderHosts, PreferredFirstThenConfiguredOrder) {
    const config::HostList hosts{{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}};
    EXPECT_EQ(order_hosts(hosts, 2), (config::HostList{{"C", 3}, {"A", 1}, {"B", 2}, {"D", 4}}));
    EXPECT_EQ(order_hosts(hosts, 7), hosts);
    EXPECT_EQ(order_hosts(hosts, std::nullopt), hosts);
    EXPECT_TRUE(order_hosts({}, 0).empty());
}

TEST(PinnedVerifier, NameThenPinComparedExactly) {
    TestKey key, other;
    TestCert cert(key, -kDay, kDay), foreign(other, -kDay, kDay);
    auto v = verifier_for(cert, {"kesta.test", "127.0.0.1"});
    EXPECT_TRUE(v->verify_server_cert(cert.der, "kesta.test"));
    EXPECT_TRUE(v->verify_server_cert(cert.der, "127.0.0.1"));

    using R = PinnedVerifier::Refusal;
    struct Case { const std::vector<std::uint8_t>* der; std::string name; R refusal; };
    const std::vector<std::uint8_t> garbage{1, 2, 3};
    const Case cases[] = {
        {&cert.der, "KESTA.test", R::NotValidForName},  // no case folding
        {&cert.der, "kesta.test.", R::NotValidForName},
        {&foreign.der, "other.test", R::NotValidForName},  // the name is checked first
        {&garbage, "kesta.test", R::BadEncoding},
        {&foreign.der, "kesta.test", R::PinMismatch},
    };
    for (const Case& c : cases) {
        auto r = v->verify_server_cert(*c.der, c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().refusal, c.refusal) << c.name;
    }
    EXPECT_EQ(v->verify_server_cert(foreign.der, "kesta.test").error().text,
              "SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected Velquor pin for host "
              "\"kesta.test\"");
    EXPECT_FALSE(verifier_for(cert, {})->verify_server_cert(cert.der, ""));
    EXPECT_EQ(v->debug().find(cert.pin_hex()), std::string::npos);

    auto bad_pin = streaming_verifier("abc", {});
    ASSERT_FALSE(bad_pin);
    EXPECT_TRUE(bad_pin.error().is<Error::Config>());
}

TEST(Connection, PinnedServerIsAcceptedWhateverItsDates) {
    TestKey key;
    // Valid, expired and not yet valid: the pinned key is the identity; dates are not checked.
    for (auto [from, to] : {std::pair{-kDay, kDay}, std::pair{-2 * kDay, -kDay}, std::pair{kDay, 2 * kDay}}) {
        TestCert cert(key, from, to);
        TlsTestServer server(key, cert);
        log::Capture capture;
        auto c = connect({{"127.0.0.1", server.port}}, *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        EXPECT_EQ(c->address, fmt::format("127.0.0.1:{}", server.port));
        EXPECT_EQ(capture.count(log::Level::Info, "corvexa::kesta::connection"), 1u);

        std::vector<std::uint8_t> buf;
        auto frame = read_frame_into_with_stall_timeout(*c->stream, buf, Duration::from_secs(1));
        ASSERT_TRUE(frame) << frame.error().display();
        EXPECT_EQ(frame->code, kvbe::StreamMsgType::Ping);
        ASSERT_TRUE(write_raw_frame(*c->stream, 10, std::vector<std::uint8_t>{0}));
        c->stream->shutdown();
    }
}

TEST(Connection, IdleReadTimesOutAsIo) {
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    TlsTestServer server(key, cert);
    auto c = connect({{"127.0.0.1", server.port}}, *verifier_for(cert, {"127.0.0.1"}));
    ASSERT_TRUE(c) << error_text(c);
    // The server's first frame is read under the default time-out, so a busy machine that
    // sends it late cannot pass for the idle read; only the idle read has the short one.
    std::vector<std::uint8_t> buf;
    ASSERT_TRUE(read_frame_into_with_stall_timeout(*c->stream, buf, Duration::from_secs(1)));
    ASSERT_TRUE(c->stream->set_read_timeout(Duration::from_millis(50)));
    auto idle = read_frame_into_with_stall_timeout(*c->stream, buf, Duration::from_secs(1));
    ASSERT_FALSE(idle);
    const auto* io = idle.error().get_if<Error::Io>();
    ASSERT_NE(io, nullptr) << idle.error().display();
    EXPECT_TRUE(io->error.kind == IoErrorKind::WouldBlock || io->error.kind == IoErrorKind::TimedOut);
}

TEST(Connection, AGracefulCloseEndsWhenThePeerClosesOrAtItsBound) {
    // A peer that closes on the client's close message ends the wait at once; one that
    // keeps writing is drained until the bound, never longer.
    using Clock = std::chrono::steady_clock;
    struct Case {
        bool peer_closes;
        Duration linger;
    };
    for (const Case k : {Case{true, Duration::from_secs(5)}, Case{false, Duration::from_millis(200)}}) {
        SCOPED_TRACE(k.peer_closes);
        TestKey key;
        TestCert cert(key, -kDay, kDay);
        std::atomic<bool> close_notify{false};
        TlsTestServer server(key, cert, [&](SSL* ssl) {
            std::uint8_t frame[3];
            if (!test::ssl_read_exact(ssl, frame, sizeof frame)) return;
            if (k.peer_closes) {
                char buf[64];
                int r = 0;
                while ((r = SSL_read(ssl, buf, sizeof buf)) > 0) {
                }
                close_notify = SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN;
                return;
            }
            const std::vector<std::uint8_t> data(1024, 7);
            const auto until = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < until && SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0) {
            }
        });
        auto c = connect({{"127.0.0.1", server.port}}, *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        ASSERT_TRUE(write_raw_frame(*c->stream, 32, std::vector<std::uint8_t>{0}));
        const auto start = Clock::now();
        c->stream->close_gracefully(k.linger);
        const auto took = Clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2));
        // The peer closes only after it has read the close message.
        if (k.peer_closes) {
            EXPECT_TRUE(close_notify.load());
        } else {
            EXPECT_GE(took, k.linger.to_chrono());
        }
    }
}

TEST(Connection, AWriteTheServerTakesNothingOfTimesOutSayingSo) {
    // The write time-out is the socket's own without a write stop, and counted over the
    // stop's slices with one: either way the failure is a time-out, not the EAGAIN the
    // socket reports.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    for (const bool with_stop : {false, true}) {
        SCOPED_TRACE(with_stop);
        std::atomic<bool> released{false};
        TlsTestServer server(key, cert, [&](SSL*) {
            while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        struct Release {
            std::atomic<bool>& released;
            ~Release() { released = true; }
        } const release{released};
        auto c = connect_to_servers({{"127.0.0.1", server.port}}, Duration::from_millis(2000),
                                    Duration::from_millis(2000), Duration::from_millis(300), KeepaliveSettings{},
                                    util::Stop::never(), *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        std::atomic<bool> never{false};
        if (with_stop) {
            ASSERT_TRUE(c->stream->set_write_stop(util::Stop(never), Duration::from_millis(25)));
        }
        VoidResult last;
        for (std::size_t i = 0; i < 100'000'000 && last; ++i)
            last = write_raw_frame_no_flush(*c->stream, 21, std::vector<std::uint8_t>(200, 7));
        ASSERT_FALSE(last);
        const auto* io = last.error().get_if<Error::Io>();
        ASSERT_NE(io, nullptr) << last.error().display();
        EXPECT_EQ(io->error.kind, IoErrorKind::TimedOut);
        EXPECT_EQ(io->error.display(), "write timed out: the server took nothing for 300 ms");
    }
}

TEST(Connection, AWriteTheStopCutShortEndsAtAFrameBoundaryOrIsAbandonedAtItsBound) {
    // A server that reads nothing: the writes fill the socket, and the flush the stop finds
    // waiting ends within a slice. Then the close: once the server reads again, what the
    // stream had begun to send goes out up to the end of its frame, the rest is dropped,
    // and a STOP frame follows it intact; while the server still reads nothing, the close
    // ends at its bound (whether the kernel took the rest meanwhile or not), and the
    // abandoned connection brings the server whole frames up to where it was cut.
    using Clock = std::chrono::steady_clock;
    using Frame = std::pair<std::uint8_t, std::vector<std::uint8_t>>;
    const auto payload = [](std::size_t i) {
        return std::vector<std::uint8_t>(1 + i % 200, static_cast<std::uint8_t>(i % 251));
    };
    for (const bool reads_again : {true, false}) {
        SCOPED_TRACE(reads_again);
        TestKey key;
        TestCert cert(key, -kDay, kDay);
        std::atomic<bool> reading{false}, done{false};
        std::vector<Frame> got;
        bool whole = true;  // the bytes read end at a frame boundary
        struct Release {
            std::atomic<bool>& reading;
            ~Release() { reading = true; }  // the server's handler never outlives the case
        };
        TlsTestServer server(key, cert, [&](SSL* ssl) {
            while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Its receive buffer is left as it is: one shrunk to hold the backlog back may not
            // open again, and the backlog then trickles in for minutes. A client that never
            // ends the connection fails the case at the deadline rather than holding it.
            const auto until = Clock::now() + util::testing::kPatience;
            std::vector<std::uint8_t> all;
            std::uint8_t buf[65536];
            int n = 0;
            while (Clock::now() < until && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                all.insert(all.end(), buf, buf + n);
            std::size_t at = 0;
            while (at + 2 <= all.size() && at + 2 + all[at] <= all.size()) {
                got.emplace_back(all[at + 1], std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at) + 2,
                                                                        all.begin() + static_cast<std::ptrdiff_t>(at) + 2 + all[at]));
                at += 2 + all[at];
            }
            whole = at == all.size();
            done = true;
        });
        const Release release{reading};
        auto c = connect({{"127.0.0.1", server.port}}, *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        std::atomic<bool> stopped{true};
        ASSERT_TRUE(c->stream->set_write_stop(util::Stop(stopped), Duration::from_millis(25)));
        std::size_t written = 0;
        VoidResult last;
        auto began = Clock::now();
        for (; written < 10'000'000; ++written) {
            began = Clock::now();
            if (last = write_raw_frame_no_flush(*c->stream, 21, payload(written)); !last) break;
        }
        ASSERT_FALSE(last);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
        EXPECT_NE(last.error().display().find("write stopped: client shutting down"), std::string::npos)
            << last.error().display();

        if (reads_again) reading = true;
        const auto closing = Clock::now();
        const bool closed = c->stream->begin_close(reads_again ? Duration::from_secs(5) : Duration::from_millis(250));
        EXPECT_LT(Clock::now() - closing, std::chrono::seconds(2));
        if (reads_again) {
            ASSERT_TRUE(closed);
            ASSERT_TRUE(write_raw_frame(*c->stream, 32, std::vector<std::uint8_t>{0}));
            c->stream->close_gracefully(Duration::from_millis(250));
        } else {
            c->stream->abandon();
            c->stream.reset();
            reading = true;
        }
        ASSERT_TRUE(util::testing::eventually([&] { return done.load(); }));
        // Whole frames in the order written (the failed write's at most), then the STOP.
        ASSERT_LE(got.size(), written + 2);
        if (reads_again) {
            ASSERT_FALSE(got.empty());
        }
        const std::size_t data = reads_again ? got.size() - 1 : got.size();
        for (std::size_t i = 0; i < data; ++i) ASSERT_EQ(got[i], Frame(21, payload(i))) << i;
        if (reads_again) {
            EXPECT_TRUE(whole);
            EXPECT_EQ(got.back(), Frame(32, {0}));
        }
    }
}

TEST(Connection, RefusedServersFailTheHandshake) {
    TestKey key, other;
    TestCert pinned(key, -kDay, kDay), foreign(other, -kDay, kDay), foreign_expired(other, -2 * kDay, -kDay);
    struct Case { const TestCert* served; const TestKey* served_key; std::string host; std::string reason; };
    const Case cases[] = {
        // Another key, whatever its dates or issuer: the pin refuses it.
        {&foreign, &other, "127.0.0.1", "SPKI pin mismatch"},
        {&foreign_expired, &other, "127.0.0.1", "SPKI pin mismatch"},
        // The right key under a name outside the allow-list.
        {&pinned, &key, "localhost", "certificate not valid for name \"localhost\""},
    };
    for (const Case& c : cases) {
        TlsTestServer server(*c.served_key, *c.served);
        const auto verifier = verifier_for(pinned, {"127.0.0.1"});
        log::Capture capture;
        auto r = connect({{c.host, server.port}}, *verifier);
        ASSERT_FALSE(r) << c.host;
        // A refused server certificate is a TLS error.
        const auto* s = r.error().get_if<Error::Tls>();
        ASSERT_NE(s, nullptr) << r.error().display();
        const std::string prefix = fmt::format("TLS handshake with {}:{} failed: ", c.host, server.port);
        EXPECT_EQ(s->error.text.substr(0, prefix.size()), prefix);
        EXPECT_NE(s->error.text.find(c.reason), std::string::npos) << s->error.text;
        EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::connection"), 1u);
        EXPECT_EQ(server.handshakes, 0);
    }
}

TEST(Connection, HostListFailures) {
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    TlsTestServer server(key, cert);
    const auto verifier = verifier_for(cert, {"127.0.0.1"});
    const test_support::RefusedPort refused;
    const std::uint16_t dead = refused.port();

    EXPECT_EQ(error_text(connect({}, *verifier)), "stream error (ConnectionRefused): no servers configured");

    {  // The first host fails, the second answers, after one warning.
        log::Capture capture;
        auto c = connect({{"127.0.0.1", dead}, {"127.0.0.1", server.port}}, *verifier);
        ASSERT_TRUE(c) << error_text(c);
        EXPECT_EQ(c->address, fmt::format("127.0.0.1:{}", server.port));
        const auto events = capture.events();
        std::vector<std::string> warned;
        for (const auto& e : events)
            if (e.level == log::Level::Warn) warned.push_back(e.message + " " + e.field_text("server"));
        EXPECT_EQ(warned, std::vector<std::string>{fmt::format("KESTA connection failed 127.0.0.1:{}", dead)});
    }
    {  // Every host fails: the last error is returned.
        auto r = connect({{"localhost", server.port}, {"127.0.0.1", dead}}, *verifier);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<Error::Io>()) << r.error().display();
        EXPECT_EQ(r.error().get_if<Error::Io>()->error.kind, IoErrorKind::ConnectionRefused);
        // The system's word alone names neither the server nor the step.
        EXPECT_EQ(r.error().display(),
                  fmt::format("IO error: KESTA connection to 127.0.0.1:{} failed before its TLS handshake: Connection "
                              "refused (os error 111)",
                              dead));
    }
    {  // A set shutdown flag stops before any attempt.
        std::atomic<bool> shutdown{true};
        log::Capture capture;
        EXPECT_EQ(error_text(connect({{"127.0.0.1", server.port}}, *verifier, util::Stop(shutdown))),
                  "stream error (Disconnected): connection aborted: client shutting down");
        EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::connection"), 0u);
        EXPECT_EQ(server.handshakes, 1);  // only the earlier successful connect
    }
}

TEST(Connection, EveryAddressOfAHostIsTriedInOrder) {
    // A name whose first address refuses (localhost answering ::1 first while the server
    // listens on 127.0.0.1 alone) is still reached on its next address; when every address
    // refuses, the last one's failure is the host's.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    TlsTestServer server(key, cert);  // 127.0.0.1 (and ::1), nothing on 127.0.0.2
    const auto verifier = verifier_for(cert, {"kesta.test"});
    const auto secs = Duration::from_secs(2);
    tls::ConnectOptions options{kConnectionLogTarget, "KESTA", util::Stop::never(), std::nullopt,
                                [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.1"}; }};
    auto c = tls::connect_to_server("kesta.test", server.port, secs, secs, secs, options, *verifier);
    ASSERT_TRUE(c) << c.error().error.display();
    EXPECT_EQ(c->address, fmt::format("kesta.test:{}", server.port));
    std::vector<std::uint8_t> buf;
    auto frame = read_frame_into_with_stall_timeout(*c->stream, buf, Duration::from_secs(1));
    ASSERT_TRUE(frame) << frame.error().display();
    EXPECT_EQ(frame->code, kvbe::StreamMsgType::Ping);
    c->stream->shutdown();

    options.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.3"}; };
    auto r = tls::connect_to_server("kesta.test", server.port, secs, secs, secs, options, *verifier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tls::ConnectFailureKind::Other);
    const auto* io = r.error().error.get_if<Error::Io>();
    ASSERT_NE(io, nullptr) << r.error().error.display();
    EXPECT_EQ(io->error.kind, IoErrorKind::ConnectionRefused);
}

namespace {

// A TCP server on loopback that accepts one connection and writes the header of a large
// TLS record, then one byte of its body every `gap`, until the client goes.
class TricklingServer {
public:
    explicit TricklingServer(std::chrono::milliseconds gap) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, gap] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            const std::uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
            bool open = ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
            while (open && !stop_.load()) {
                std::this_thread::sleep_for(gap);
                const std::uint8_t byte = 0;
                open = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
            }
            ::close(fd);
        });
    }
    ~TricklingServer() {
        stop_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

private:
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(Connection, AHandshakeIsBoundWholeAndEndsAtShutdown) {
    // Each byte comes well inside the read time-out, so only a bound on the whole
    // handshake ends it; and a shutdown set meanwhile ends it sooner still.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    const auto verifier = verifier_for(cert, {"127.0.0.1"});
    {
        TricklingServer server(std::chrono::milliseconds(20));
        auto r = connect_to_servers({{"127.0.0.1", server.port}}, Duration::from_millis(2000),
                                    Duration::from_millis(300), Duration::from_millis(300), KeepaliveSettings{},
                                    util::Stop::never(), *verifier);
        EXPECT_EQ(error_text(r), fmt::format("stream error (ConnectionRefused): TLS handshake with 127.0.0.1:{} "
                                             "failed: not finished within 300 ms",
                                             server.port));
    }
    {
        TricklingServer server(std::chrono::milliseconds(20));
        std::atomic<bool> shutdown{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            shutdown.store(true);
        });
        log::Capture capture;
        auto r = connect_to_servers({{"127.0.0.1", server.port}}, Duration::from_millis(2000),
                                    Duration::from_millis(30000), Duration::from_millis(30000), KeepaliveSettings{},
                                    util::Stop(shutdown), *verifier);
        stopper.join();
        // The stop, as a stopped connect names it, and logged at DEBUG alone.
        const auto stopped = fmt::format("IO error: TLS handshake with 127.0.0.1:{} aborted: client shutting down",
                                         server.port);
        EXPECT_EQ(error_text(r), stopped);
        EXPECT_EQ(capture.count(log::Level::Warn, kConnectionLogTarget), 0u);
        std::vector<std::string> debug;
        for (const auto& e : capture.events())
            if (e.level == log::Level::Debug && e.message == "KESTA connection stopped") debug.push_back(e.field_text("error"));
        EXPECT_EQ(debug, std::vector<std::string>{stopped});
    }
}

// ---- the io loop on a real connection: reads while writes wait, woken at once ----

namespace {

using Clock = std::chrono::steady_clock;

std::size_t count_in(test::Published& published, std::string_view described) {
    std::lock_guard lk(published.mu);
    return static_cast<std::size_t>(std::ranges::count_if(published.events, [&](const auto& e) {
        return test::describe(e).starts_with(described);
    }));
}
std::size_t pings_in(test::Published& published) { return count_in(published, "Ping"); }

// A logged-in connection handed to io_loop on a thread of its own, as the streaming
// client does, with a queue of its own bound; stop() ends the loop as a stop does.
struct LiveLoop {
    std::shared_ptr<test::Published> published = std::make_shared<test::Published>();
    std::shared_ptr<IoShared> shared = std::make_shared<IoShared>();
    std::shared_ptr<IoCommandQueue> queue;
    std::optional<IoCommandQueue::Sender> sender;
    std::thread thread;
    std::atomic<pid_t> tid{0};

    LiveLoop(std::unique_ptr<tls::TlsStream> stream, std::size_t bound, Duration read_timeout) {
        auto [q, s] = IoCommandQueue::create(bound, Duration::from_secs(60));
        queue = q;
        sender = s;
        published->room = 1'000'000;
        EXPECT_TRUE(stream->set_write_stop(util::Stop(shared->shutdown), Duration::from_millis(25)));
        stream->report_write_progress(queue->write_progress());
        IoLoopContext context;
        context.stream = std::move(stream);
        context.commands = queue;
        context.publisher = std::make_unique<test::FakePublisher>(published);
        context.read_timeout = read_timeout;
        context.shared = shared;
        shared->authenticated = true;
        thread = std::thread([this, ctx = std::move(context)]() mutable {
            tid = static_cast<pid_t>(::gettid());
            io_loop(std::move(ctx));
        });
    }
    LiveLoop(const LiveLoop&) = delete;
    LiveLoop& operator=(const LiveLoop&) = delete;
    ~LiveLoop() { stop(); }

    void stop() {
        if (!thread.joinable()) return;
        shared->shutdown = true;
        if (sender) (void)sender->try_send(io_command::Shutdown{});
        thread.join();
    }
    std::size_t pings() const { return pings_in(*published); }
    // Waits until what is queued stops shrinking with some still queued: the writes wait
    // on a socket the server does not read.
    bool writes_stuck() const {
        std::size_t queued = queue->queued_requests();
        return util::testing::eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::size_t now = queue->queued_requests();
            return std::exchange(queued, now) == now && now > 0;
        });
    }
    // The loop thread's voluntary context switches so far: each is a wait that ended.
    std::uint64_t waits() const {
        std::ifstream status(fmt::format("/proc/self/task/{}/status", tid.load()));
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(24));
        return 0;
    }
};

const std::vector<std::uint8_t> kPing{1, 10, 0};

// Sets its flag as the case ends, so a server's handler waiting on it never outlives it.
struct ReleaseOnExit {
    std::atomic<bool>& flag;
    ~ReleaseOnExit() { flag = true; }
};

// Reads and drops what the client sends until it closes or `done` is set (the socket's 2 s
// receive time-out ends each read).
void read_until_closed(SSL* ssl, const std::atomic<bool>& done) {
    char rest[64];
    while (!done.load()) {
        errno = 0;
        if (SSL_read(ssl, rest, sizeof rest) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

// A connection for a loop: a write time-out of a minute, so only what a case does ends it.
Result<Connection> connect_for_loop(const TlsTestServer& server, const TestCert& cert) {
    return connect_to_servers({{"127.0.0.1", server.port}}, Duration::from_millis(2000), Duration::from_millis(2000),
                              Duration::from_secs(60), KeepaliveSettings{}, util::Stop::never(),
                              *verifier_for(cert, {"127.0.0.1"}));
}

}  // namespace

TEST(Connection, TheLoopDeliversWhatTheServerSendsWhileItsWritesWait) {
    // A server that reads nothing and sends a ping every 5 ms, behind a queue of far more
    // requests than its socket takes: the writes wait on the socket for good, and the
    // pings still reach the publisher all along.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    std::atomic<bool> done{false};
    TlsTestServer server(key, cert, [&](SSL* ssl) {
        while (!done.load()) {
            if (SSL_write(ssl, kPing.data(), static_cast<int>(kPing.size())) <= 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const ReleaseOnExit release{done};
    auto c = connect_for_loop(server, cert);
    ASSERT_TRUE(c) << error_text(c);
    constexpr std::size_t kRequests = 200'000;  // 50 MB: more than any socket buffers
    LiveLoop loop(std::move(c->stream), kRequests, Duration::from_secs(60));
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, std::vector<std::uint8_t>(250, 7)}));
    ASSERT_TRUE(loop.writes_stuck());
    const std::size_t before = loop.pings();
    EXPECT_TRUE(util::testing::eventually([&] { return loop.pings() >= before + 20; }))
        << "pings delivered while the writes waited: " << loop.pings() - before;
    EXPECT_GT(loop.queue->queued_requests(), 0u) << "the server read nothing, so the writes still wait";
    EXPECT_FALSE(loop.shared->shutdown.load());
}

namespace {

// What a TLS server may send mid-stream besides its records of data: each is taken by the
// client inside a read, and a key update it is asked for makes that read write.
enum class MidStream : std::uint8_t { KeyUpdate, KeyUpdatesBackToBack, SessionTicket };

// One round of `what`, pushed out at once rather than with the next write.
void send_mid_stream(SSL* ssl, MidStream what) {
    const int times = what == MidStream::KeyUpdatesBackToBack ? 3 : 1;
    for (int i = 0; i < times; ++i) {
        if (what == MidStream::SessionTicket) {
            SSL_new_session_ticket(ssl);
        } else {
            SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        }
        SSL_do_handshake(ssl);
    }
}

// The request frames a server reads, each carrying its number: how many came whole and in
// order, whatever the pieces they arrive in.
class RequestTally {
public:
    static std::vector<std::uint8_t> payload(std::uint32_t i) {
        std::vector<std::uint8_t> p(250, 7);
        for (int b = 0; b < 4; ++b) p[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
        return p;
    }
    void add(std::span<const std::uint8_t> bytes) {
        rest_.insert(rest_.end(), bytes.begin(), bytes.end());
        std::size_t at = 0;
        while (at + 2 <= rest_.size() && at + 2 + rest_[at] <= rest_.size()) {
            const auto frame = std::span(rest_).subspan(at + 2, rest_[at]);
            if (rest_[at + 1] == 21) {
                if (in_order == frames && std::ranges::equal(frame, payload(static_cast<std::uint32_t>(frames))))
                    ++in_order;
                ++frames;
            }
            at += 2 + rest_[at];
        }
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t frames = 0;
    std::size_t in_order = 0;  // the leading frames that are requests 0, 1, 2, ... unchanged

private:
    std::vector<std::uint8_t> rest_;
};

}  // namespace

TEST(Connection, TheLoopTakesWhatTlsSendsMidStreamWhileItsWritesWait) {
    // A TLS 1.3 server whose receive buffer is small from the start reads nothing until
    // the client's writes wait on a full socket, so a record of the client's waits half
    // sent; then, round after round, it sends a key update it asks the client to answer
    // (or three back to back, or a session ticket) and a ping, and waits for the ping to be
    // published; then it reads on. The client's reads take each round without ending the
    // connection: every request arrives, in order, on the one connection.
    struct Case {
        const char* name;
        MidStream what;
    };
    constexpr std::size_t kRequests = 40'000;  // 10 MB: more than the sockets hold
    constexpr std::size_t kRounds = 30;
    for (const Case k : {Case{"key update", MidStream::KeyUpdate},
                         Case{"key updates back to back", MidStream::KeyUpdatesBackToBack},
                         Case{"session ticket", MidStream::SessionTicket}}) {
        SCOPED_TRACE(k.name);
        TestKey key;
        TestCert cert(key, -kDay, kDay);
        std::atomic<bool> go{false}, done{false}, rounds_over{false}, read_all{false};
        std::atomic<std::size_t> rounds{0};
        std::shared_ptr<test::Published> published;  // set before `go`
        RequestTally tally;
        TlsTestServer server(
            key, cert,
            [&](SSL* ssl) {
                while (!go.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (std::size_t i = 0; i < kRounds && !done.load(); ++i) {
                    send_mid_stream(ssl, k.what);
                    if (SSL_write(ssl, kPing.data(), static_cast<int>(kPing.size())) <= 0) break;
                    (void)util::testing::eventually([&] {
                        return done.load() || pings_in(*published) > i || count_in(*published, "Disconnected") > 0;
                    });
                    if (pings_in(*published) <= i) break;
                    rounds = i + 1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                rounds_over = true;
                if (rounds.load() < kRounds) return;
                const auto until = Clock::now() + util::testing::kPatience;
                std::uint8_t buf[65536];
                while (!done.load() && Clock::now() < until && tally.frames < kRequests) {
                    errno = 0;
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n > 0) tally.add(std::span(buf, static_cast<std::size_t>(n)));
                    else if (errno != EAGAIN) break;
                }
                read_all = true;
                read_until_closed(ssl, done);
            },
            test::ServerShape{.receive_buffer = 64 * 1024});
        const ReleaseOnExit release{done};
        auto c = connect_for_loop(server, cert);
        ASSERT_TRUE(c) << error_text(c);
        log::Capture capture;
        LiveLoop loop(std::move(c->stream), kRequests, Duration::from_secs(60));
        published = loop.published;
        for (std::uint32_t i = 0; i < kRequests; ++i)
            ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, RequestTally::payload(i)}));
        ASSERT_TRUE(loop.writes_stuck()) << "the writes never waited";
        go = true;
        ASSERT_TRUE(util::testing::eventually([&] { return rounds_over.load(); }));
        for (const auto& e : capture.events())
            EXPECT_NE(e.message, "KESTA read error") << e.field_text("error");
        EXPECT_EQ(rounds.load(), kRounds) << "rounds whose ping was published while the writes waited";
        if (rounds.load() != kRounds) continue;
        EXPECT_GT(loop.queue->queued_requests(), 0u) << "the server read nothing, so the writes still waited";
        ASSERT_TRUE(util::testing::eventually([&] { return read_all.load(); }));
        EXPECT_EQ(tally.frames, kRequests);
        EXPECT_EQ(tally.in_order, kRequests);
        EXPECT_EQ(server.handshakes.load(), 1);
        EXPECT_FALSE(loop.shared->shutdown.load()) << "the connection ended";
        EXPECT_EQ(capture.count(log::Level::Error, kIoLoopLogTarget), 0u);
        EXPECT_EQ(count_in(*loop.published, "Disconnected"), 0u);
        loop.stop();
    }
}

TEST(Connection, TheServersCloseWhileTheWritesWaitIsACleanEnd) {
    // A close message that comes while the client's writes wait on a full socket ends the
    // session as a server's close, not as a broken read.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    std::atomic<bool> go{false}, done{false};
    TlsTestServer server(
        key, cert,
        [&](SSL* ssl) {
            while (!go.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SSL_shutdown(ssl);
            while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        test::ServerShape{.receive_buffer = 64 * 1024});
    const ReleaseOnExit release{done};
    auto c = connect_for_loop(server, cert);
    ASSERT_TRUE(c) << error_text(c);
    log::Capture capture;
    constexpr std::size_t kRequests = 40'000;
    LiveLoop loop(std::move(c->stream), kRequests, Duration::from_secs(60));
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, std::vector<std::uint8_t>(250, 7)}));
    ASSERT_TRUE(loop.writes_stuck());
    go = true;
    ASSERT_TRUE(util::testing::eventually([&] { return count_in(*loop.published, "Disconnected") > 0; }));
    std::vector<std::string> ends;
    for (const auto& e : capture.events())
        if (e.target == kIoLoopLogTarget && e.level >= log::Level::Warn) ends.push_back(e.message);
    EXPECT_EQ(ends, std::vector<std::string>{"KESTA connection closed by server"});
}

TEST(Connection, TheStreamRefusesARenegotiationTheServerAsksFor) {
    // A TLS 1.2 server asks a live loop's connection to renegotiate: the client answers
    // that it does not, which the server sees as its renegotiation refused.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    enum class Outcome : std::uint8_t { Pending, Refused, Renegotiated, Other };
    std::atomic<Outcome> outcome{Outcome::Pending};
    std::atomic<bool> done{false};
    TlsTestServer server(
        key, cert,
        [&](SSL* ssl) {
            if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) {
                outcome = Outcome::Other;
                return;
            }
            const auto until = Clock::now() + util::testing::kPatience;
            std::uint8_t buf[64];
            while (!done.load() && Clock::now() < until) {
                ERR_clear_error();
                errno = 0;
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (SSL_renegotiate_pending(ssl) == 0) {
                    outcome = Outcome::Renegotiated;
                    return;
                }
                if (n > 0 || errno == EAGAIN) continue;
                outcome = SSL_get_error(ssl, n) == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_NO_RENEGOTIATION
                              ? Outcome::Refused
                              : Outcome::Other;
                return;
            }
        },
        test::ServerShape{.max_version = TLS1_2_VERSION});
    const ReleaseOnExit release{done};
    auto c = connect_for_loop(server, cert);
    ASSERT_TRUE(c) << error_text(c);
    LiveLoop loop(std::move(c->stream), 100, Duration::from_secs(60));
    // A frame after the request, so that a server whose renegotiation went through reads
    // something and looks.
    ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, {9}}));
    ASSERT_TRUE(util::testing::eventually([&] { return outcome.load() != Outcome::Pending; }));
    EXPECT_EQ(outcome.load(), Outcome::Refused);
    EXPECT_EQ(server.handshakes.load(), 1);
}

TEST(Connection, TheLoopSendsACommandAtOnceAndSleepsWhileIdle) {
    // The socket's receive time-out is the loop's old read slice, made long: a loop that
    // looked at its queue between reads would hold the command for it, and one that read
    // in slices would wake once a slice.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> got_at{0};
    TlsTestServer server(key, cert, [&](SSL* ssl) {
        std::uint8_t frame[3];
        if (test::ssl_read_exact(ssl, frame, sizeof frame))
            got_at = Clock::now().time_since_epoch().count();
        read_until_closed(ssl, done);  // until the client's STOP and close
    });
    const ReleaseOnExit release{done};
    for (const auto slice : {std::chrono::milliseconds(25), std::chrono::milliseconds(30'000)}) {
        SCOPED_TRACE(slice.count());
        got_at = 0;
        auto c = connect_for_loop(server, cert);
        ASSERT_TRUE(c) << error_text(c);
        ASSERT_TRUE(c->stream->set_read_timeout(Duration::from_chrono(slice)));
        LiveLoop loop(std::move(c->stream), 100, Duration::from_secs(60));
        ASSERT_TRUE(util::testing::eventually([&] { return loop.tid.load() != 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t waits_before = loop.waits();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Idle for a second: a loop of 25 ms slices would have woken about forty times.
        EXPECT_LT(loop.waits() - waits_before, 10u);
        const auto sent = Clock::now();
        ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, {9}}));
        ASSERT_TRUE(util::testing::eventually([&] { return got_at.load() != 0; }));
        const auto took = Clock::time_point(Clock::duration(got_at.load())) - sent;
        EXPECT_LT(took, std::chrono::seconds(5)) << "a command waited for the read slice";
        loop.stop();
    }
}

TEST(Connection, TheLoopEndsAtOnceWhenTheServerEndsTheSessionOrEverySenderIsGone) {
    // Neither end wakes the loop's wait by a timer: the server's end for good comes as a
    // frame, the queue's close through its wake-up, and the loop must not sleep on after
    // either for its read deadline (a minute here).
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    enum class End : std::uint8_t { ServerForGood, SendersGone };
    for (const End end : {End::ServerForGood, End::SendersGone}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::atomic<bool> done{false};
        TlsTestServer server(key, cert, [&](SSL* ssl) {
            if (end == End::ServerForGood) {
                const std::uint8_t gone[] = {2, 12, 0, 6};  // Disconnected: account already connected
                SSL_write(ssl, gone, sizeof gone);
            }
            read_until_closed(ssl, done);
        });
        const ReleaseOnExit release{done};
        auto c = connect_for_loop(server, cert);
        ASSERT_TRUE(c) << error_text(c);
        LiveLoop loop(std::move(c->stream), 100, Duration::from_secs(60));
        ASSERT_TRUE(util::testing::eventually([&] { return loop.tid.load() != 0; }));
        if (end == End::SendersGone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop waits
            loop.sender.reset();
        }
        EXPECT_TRUE(util::testing::eventually([&] { return loop.shared->shutdown.load(); }));
        const auto began = Clock::now();
        loop.thread.join();
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(5)) << "the loop slept on after its end";
        EXPECT_EQ(loop.shared->exhausted.load(), end == End::ServerForGood);
    }
}

// ---- records without data: key updates never hold a read, and their answers wait bounded ----

namespace {

// Makes the server's socket non-blocking, so that its writes to a client that stopped
// reading end with the case rather than holding the server's thread.
void server_nonblocking(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Runs `step` (an SSL call that writes) until it went out, waiting for room meanwhile;
// false when the client went, `done` was set or `until` passed.
template <class Step>
bool server_sends(SSL* ssl, const std::atomic<bool>& done, Clock::time_point until, Step step) {
    while (!done.load() && Clock::now() < until) {
        ERR_clear_error();
        const int r = step();
        if (r > 0) return true;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
        pollfd p{SSL_get_fd(ssl), POLLOUT, 0};
        (void)::poll(&p, 1, 20);
    }
    return false;
}

// One key update that asks the client for its own, sent whole.
bool ask_key_update(SSL* ssl, const std::atomic<bool>& done, Clock::time_point until) {
    return SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
           server_sends(ssl, done, until, [&] { return SSL_do_handshake(ssl); });
}

// How long a flood of key updates may take to fill the sockets' buffers, which grow to
// megabytes while the client reads: each key update costs both ends a derivation of keys.
constexpr auto kFloodPatience = std::chrono::seconds(60);

// A TLS 1.3 server that reads nothing and sends key updates that ask for answers, back to
// back as fast as its socket takes them, with a ping after every `ping_every` of them (0:
// none), until the case ends or kFloodPatience passes; `sent` counts the key updates.
void flood_key_updates(SSL* ssl, const std::atomic<bool>& done, std::atomic<std::size_t>& sent,
                       std::size_t ping_every) {
    server_nonblocking(ssl);
    const auto until = Clock::now() + kFloodPatience;
    for (std::size_t i = 1; ask_key_update(ssl, done, until); ++i) {
        sent = i;
        if (ping_every != 0 && i % ping_every == 0 &&
            !server_sends(ssl, done, until, [&] { return SSL_write(ssl, kPing.data(), static_cast<int>(kPing.size())); }))
            return;
    }
}

}  // namespace

TEST(Connection, AServerThatSendsOnlyKeyUpdatesHoldsNoEndOfTheLoop) {
    // Once the loop runs, a TLS 1.3 server reads nothing and sends key updates that ask for
    // answers, as fast as its socket takes them, and no frame. Each read of the loop takes
    // one socket read: a stop ends the loop within its bounds; without one, the read
    // deadline drops the connection (no frame came), or the write time-out when it is the
    // shorter (the answers wait behind the bound of the output, and the server takes none).
    enum class End : std::uint8_t { Stop, ReadDeadline, WriteTimeOut };
    struct Case {
        const char* name;
        End end;
        Duration read_timeout, write_timeout;
        const char* warning;
    };
    const Case cases[] = {
        {"stop", End::Stop, Duration::from_secs(60), Duration::from_secs(60), ""},
        {"read deadline", End::ReadDeadline, Duration::from_secs(1), Duration::from_secs(60),
         "KESTA read timed out (no frames inside the read deadline)"},
        {"write time-out", End::WriteTimeOut, Duration::from_secs(60), Duration::from_secs(1),
         "frame write failed; treating socket as broken and reconnecting"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestKey key;
        TestCert cert(key, -kDay, kDay);
        std::atomic<bool> done{false};
        std::atomic<std::size_t> sent{0};
        // Its receive buffer small from the start, so that the answers soon fill the sockets.
        TlsTestServer server(
            key, cert, [&](SSL* ssl) { flood_key_updates(ssl, done, sent, 0); },
            test::ServerShape{.receive_buffer = 64 * 1024});
        const ReleaseOnExit release{done};
        auto c = connect_to_servers({{"127.0.0.1", server.port}}, Duration::from_millis(2000),
                                    Duration::from_millis(2000), k.write_timeout, KeepaliveSettings{},
                                    util::Stop::never(), *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        log::Capture capture;
        LiveLoop loop(std::move(c->stream), 100, k.read_timeout);
        if (k.end == End::Stop) {
            // Well into the flood, whose records then come faster than a client takes them.
            ASSERT_TRUE(util::testing::eventually([&] { return sent.load() >= 50'000; }))
                << "the server sent " << sent.load();
            const auto stopping = Clock::now();
            loop.stop();
            // The STOP's write and the close have 250 ms each.
            EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2)) << "the stop waited for the key updates";
            EXPECT_EQ(count_in(*loop.published, "Disconnected"), 0u);
            continue;
        }
        // The write time-out counts from the last byte the sockets took of the answers.
        const auto until = Clock::now() + kFloodPatience;
        while (count_in(*loop.published, "Disconnected") == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (count_in(*loop.published, "Disconnected") == 0) {
            ADD_FAILURE() << "the connection outlived its " << k.name;
            continue;
        }
        std::vector<std::string> warned;
        for (const auto& e : capture.events())
            if (e.target == kIoLoopLogTarget && e.level >= log::Level::Warn) warned.push_back(e.message);
        EXPECT_EQ(warned, std::vector<std::string>{k.warning});
    }
}

TEST(Connection, WhatReadsMakeTheStreamSendWaitsBoundedBehindWritesThatWait) {
    // A server whose receive buffer is small from the start reads nothing, so the client's
    // writes wait on a full socket; then it sends key updates that ask for answers as fast
    // as its socket takes them, a ping after every 31. The pings are read and published
    // while the writes wait, and every answer waits for the socket too: what waits stays
    // within the output's bound (where a stream that answers without one grows by a
    // megabyte or more a second), and the connection stays up.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    std::atomic<bool> go{false}, done{false};
    std::atomic<std::size_t> sent{0};
    TlsTestServer server(
        key, cert,
        [&](SSL* ssl) {
            while (!go.load() && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            flood_key_updates(ssl, done, sent, 31);
        },
        test::ServerShape{.receive_buffer = 64 * 1024});
    const ReleaseOnExit release{done};
    auto c = connect_for_loop(server, cert);
    ASSERT_TRUE(c) << error_text(c);
    constexpr std::size_t kRequests = 40'000;
    LiveLoop loop(std::move(c->stream), kRequests, Duration::from_secs(60));
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(loop.sender->try_send_joined(io_command::WriteFrame{21, std::vector<std::uint8_t>(250, 7)}));
    ASSERT_TRUE(loop.writes_stuck()) << "the writes never waited";
    const test_support::ResidentGrowth growth(test_support::ResidentGrowth::Of::Peak);
    go = true;
    // Until the server has sent 150,000 (4 MB of answers asked for) or its socket takes no more.
    std::size_t last = 0;
    (void)util::testing::eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t now = sent.load();
        return now >= 150'000 || (now > 0 && std::exchange(last, now) == now);
    });
    const std::size_t grew_kib = growth.kib();
    EXPECT_GT(sent.load(), 10'000u);
    EXPECT_GT(loop.pings(), 10u) << "the reads stopped before the output's bound";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps every freed block a while
    EXPECT_LT(grew_kib, 2048u) << "after " << sent.load() << " key updates";
#else
    (void)grew_kib;
#endif
    EXPECT_GT(loop.queue->queued_requests(), 0u) << "the server read nothing, so the writes still waited";
    EXPECT_EQ(count_in(*loop.published, "Disconnected"), 0u);
    const auto began = Clock::now();
    loop.stop();
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
#else  // unoptimised and instrumented, the STOP's write and the close's drain take longer
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(6));
#endif
}

TEST(Connection, ABlockingReadDuringAKeyUpdateExchangeEndsAtItsCallersLimit) {
    // The server takes the client's first frame, then sends key updates one after another,
    // each once the client's answer to the last has come or 10 ms passed, well inside every
    // receive slice, and never a frame. The blocking reads return to their callers at each
    // slice all the same: a flat-file frame read ends at its read limit, a login at its
    // deadline.
    using Reader = std::function<std::string(tls::TlsStream&)>;
    struct Case {
        const char* name;
        std::chrono::milliseconds slice;
        Reader read;
        std::string_view expected;  // in the error
    };
    const Case cases[] = {
        {"flat-file frame read", flatfiles::kReadSlice,
         [](tls::TlsStream& s) {
             auto r = flatfiles::read_frame(s, Clock::now() + std::chrono::milliseconds(500), util::Stop::never());
             return r ? std::string("a frame") : r.error().display();
         },
         "flat-file read timed out"},
        {"KESTA login", std::chrono::milliseconds(25),
         [](tls::TlsStream& s) {
             std::atomic<bool> never{false};
             std::vector<StreamControl> kept;
             auto r = wait_for_login(s, kept, Duration::from_millis(500), util::Stop(never));
             return r ? std::string("an outcome") : r.error().display();
         },
         // The deadline's text, or the time-out's when the slice that passes it ends the read.
         "500ms"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestKey key;
        TestCert cert(key, -kDay, kDay);
        std::atomic<bool> done{false};
        std::atomic<std::size_t> sent{0};
        TlsTestServer server(key, cert, [&](SSL* ssl) {
            std::uint8_t request[3];
            if (!test::ssl_read_exact(ssl, request, sizeof request)) return;
            server_nonblocking(ssl);
            const auto until = Clock::now() + util::testing::kPatience;
            for (std::size_t i = 1; ask_key_update(ssl, done, until); ++i) {
                sent = i;
                pollfd p{SSL_get_fd(ssl), POLLIN, 0};
                (void)::poll(&p, 1, 10);
                std::uint8_t rest[64];
                int n = 0;
                while ((n = SSL_read(ssl, rest, sizeof rest)) > 0) {
                }
                if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return;
            }
        });
        const ReleaseOnExit release{done};
        auto c = connect({{"127.0.0.1", server.port}}, *verifier_for(cert, {"127.0.0.1"}));
        ASSERT_TRUE(c) << error_text(c);
        ASSERT_TRUE(c->stream->set_read_timeout(Duration::from_chrono(k.slice)));
        ASSERT_TRUE(write_raw_frame(*c->stream, 21, std::vector<std::uint8_t>{0}));
        ASSERT_TRUE(util::testing::eventually([&] { return sent.load() > 0; }));
        const auto began = Clock::now();
        const std::string ended = k.read(*c->stream);
        EXPECT_NE(ended.find(k.expected), std::string::npos) << ended;
        EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500));
        EXPECT_GT(sent.load(), 20u) << "the exchange did not go on while the read waited";
    }
}
