// Every road that waits on a TLS server ends at its limit and at its stop, whatever the
// server keeps sending meanwhile: records that carry no data, a record dribbled a byte at a
// time, or plaintext handshake records the client skips, all back to back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/flatfiles/framing.hpp"
#include "corvexa/flatfiles/session.hpp"
#include "corvexa/kesta/connection.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/tls/connection.hpp"
#include "corvexa/util/sync_point.hpp"
#include "kesta/tls_server.hpp"

using namespace corvexa;
using kesta::test::Flood;
using kesta::test::PlainFloodServer;
using kesta::test::TestCert;
using kesta::test::TestKey;
using kesta::test::TlsTestServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kDay = 86400;
// The flood outlasts every bound below many times over: a road that waits it out fails.
constexpr std::chrono::seconds kFloodPatience{15};
// A loaded machine with one CPU gets this far past a limit of a second and no further.
constexpr auto kBound = std::chrono::seconds(3);

const char* flood_name(Flood f) {
    switch (f) {
        case Flood::SessionTickets: return "session tickets";
        case Flood::KeyUpdates: return "key updates not requested";
        case Flood::DribbledRecord: return "a record dribbled a byte at a time";
        case Flood::HelloRequests: return "plaintext HelloRequests";
    }
    return "?";
}

// More than one socket read of the client takes, whatever the output holds.
constexpr std::size_t kMostOneRead = 128 * 1024;

// Walks a road one step at a time at `point`: the step after the n-th is let go once the
// flood has put more than n socket reads' worth into the socket, so every step finds bytes
// to read however the CPUs share the two ends (a client that drained the socket would look
// at its deadline without the fix). A flood that falls behind for half a second lets the
// step go all the same, and that step is not counted as found full.
class Stepper {
public:
    Stepper(std::string point, const kesta::test::FloodCounts& counts) : point_(std::move(point)) {
        util::sync_points::arm(point_);
        thread_ = std::jthread([this, &counts](const std::stop_token& quit) {
            for (std::uint64_t passes = 0; !quit.stop_requested();) {
                if (!util::sync_points::wait_reached(point_, std::chrono::milliseconds(20), passes + 1)) continue;
                const std::size_t needed = (passes + 1) * kMostOneRead;
                const auto give_up = Clock::now() + std::chrono::milliseconds(500);
                while (counts.bytes.load() <= needed && Clock::now() < give_up && !quit.stop_requested())
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                if (counts.bytes.load() > needed) ++full_;
                util::sync_points::pass(point_);
                ++passes;
            }
        });
    }
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;
    ~Stepper() {
        thread_.request_stop();
        thread_.join();
        util::sync_points::release(point_);
    }
    // Steps let go onto a socket that held bytes of the flood.
    std::size_t full_steps() const { return full_.load(); }

private:
    std::string point_;
    std::atomic<std::size_t> full_{0};
    std::jthread thread_;
};

// How a case ends the road: its limit (a second), or its stop a second in (the limit is then
// half a minute).
enum class End : std::uint8_t { Limit, Stop };

struct Server {
    std::uint16_t port;
    const TestCert& cert;
};

// A road: runs to its end against the server and gives the error text ("ok" on success).
using Road = std::function<std::string(const Server&, Duration limit, const util::Stop& stop)>;

std::string text_of(const Error& e) { return e.display(); }

const auth::Credentials& credentials() {
    static const auth::Credentials c("me@example.com", "pw");
    return c;
}

std::shared_ptr<const tls::PinnedVerifier> flat_verifier(const TestCert& cert) {
    return tls::PinnedVerifier::create({"127.0.0.1"}, *tls::parse_pin_hex(cert.pin_hex()));
}

// The streaming session's start: connect, handshake and login, under the read time-out.
std::string kesta_start(const Server& s, Duration limit, const util::Stop& stop) {
    const config::HostList hosts{{"127.0.0.1", s.port}};
    auto b = kesta::StreamingClientBuilder::with_hosts(credentials(), hosts, config::StreamingConfig{},
                                                      config::ReconnectConfig{});
    b.pin_sha256 = s.cert.pin_hex();
    b.allowed_hosts = {"127.0.0.1"};
    b.read_timeout_ms = limit.as_millis_u64();
    b.connect_timeout_ms = 2000;
    auto client = std::move(b).build(stop);
    if (client) {
        (*client)->shutdown();
        return "ok";
    }
    return client.error().message;
}

// A flat-file request's connect and login, under the connect time-out.
std::string flat_login(const Server& s, Duration limit, const util::Stop& stop) {
    config::FlatFilesConfig settings;
    settings.hosts = {{"127.0.0.1", s.port}};
    settings.connect_timeout_secs = limit.secs;
    flatfiles::RefusedHosts refused;
    auto session = flatfiles::connect_and_login(credentials(), settings, *flat_verifier(s.cert), stop, refused);
    return session ? "ok" : text_of(session.error());
}

// A flat-file frame read on a connected stream, after the client's first frame.
std::string flat_read(const Server& s, Duration limit, const util::Stop& stop) {
    const auto slice = Duration::from_secs(2);
    tls::ConnectOptions options{"corvexa::test", "flat-file", util::Stop::never(), std::nullopt, nullptr};
    auto c = tls::connect_to_server("127.0.0.1", s.port, slice, slice, slice, options, *flat_verifier(s.cert));
    if (!c) return c.error().error.display();
    if (auto r = c->stream->set_read_timeout(Duration::from_millis(flatfiles::kReadSlice.count())); !r)
        return r.error().display();
    const std::uint8_t payload[] = {1};
    if (auto r = flatfiles::write_frame(*c->stream, payload, 1, -1); !r) return text_of(r.error());
    auto frame = flatfiles::read_frame(*c->stream, Clock::now() + limit.to_chrono(), stop);
    return frame ? "a frame" : text_of(frame.error());
}

// The streaming connector's handshake, as a reconnect runs it: the limit is its read
// time-out, the stop its session's shutdown flag.
std::string kesta_handshake(const Server& s, Duration limit, const util::Stop& stop) {
    auto verifier = *kesta::streaming_verifier(s.cert.pin_hex(), {"127.0.0.1"});
    auto c = kesta::connect_to_servers({{"127.0.0.1", s.port}}, Duration::from_secs(2), limit, limit,
                                       kesta::KeepaliveSettings{}, stop, *verifier);
    return c ? "ok" : c.error().display();
}

struct RoadCase {
    const char* name;
    Road road;
    std::string at_limit;  // in the error when the limit ends it
    std::string at_stop;   // in the error when the stop ends it
};

constexpr const char* kCancelled = "operation cancelled";

// Where the flood comes: after the handshake, from a TLS server once it has read the
// client's first bytes, or in place of the server's first flight, from a server with no key.
enum class Served : std::uint8_t { AfterHandshake, InPlaceOfHandshake };

constexpr int kPremiseRuns = 3;

// Runs each road against each flood to each end, and holds each to its bound.
void hold_roads(Served served, const std::vector<Flood>& floods, const std::vector<RoadCase>& roads) {
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    for (const Flood flood : floods) {
        for (const RoadCase& road : roads) {
            for (const End end : {End::Limit, End::Stop}) {
                SCOPED_TRACE(fmt::format("{} / {} / {}", flood_name(flood), road.name,
                                         end == End::Limit ? "limit" : "stop"));
                // A case whose steps never met the flood showed nothing of it: a loaded machine
                // can keep the flooding thread off its CPU for the road's whole second. It runs
                // again then, up to kPremiseRuns times; the road's own bound and end are held
                // on every run.
                for (int run = 1;; ++run) {
                    SCOPED_TRACE(fmt::format("run {}", run));
                    std::atomic<bool> done{false};
                    kesta::test::FloodCounts tls_counts;
                    std::optional<TlsTestServer> tls;
                    std::optional<PlainFloodServer> plain;
                    if (served == Served::InPlaceOfHandshake) {
                        plain.emplace(flood, kFloodPatience);
                    } else {
                        tls.emplace(key, cert,
                                    kesta::test::flood_after_first_bytes(flood, done, tls_counts, kFloodPatience));
                    }
                    const kesta::test::FloodCounts& counts = plain ? plain->counts : tls_counts;
                    const Server server{plain ? plain->port : tls->port, cert};
                    // A dribble is paced; the floods sent back to back are stepped onto a full socket.
                    std::optional<Stepper> stepper;
                    if (flood != Flood::DribbledRecord)
                        stepper.emplace(served == Served::AfterHandshake ? "tls.read_step" : "tls.handshake_step",
                                        counts);

                    // A flag, as a session's shutdown is: stop_streaming() sets it.
                    std::atomic<bool> flag{false};
                    const util::Stop stop = end == End::Limit ? util::Stop::never() : util::Stop(flag);
                    std::jthread stopper;
                    if (end == End::Stop) {
                        stopper = std::jthread([&](std::stop_token quit) {
                            const auto at = Clock::now() + std::chrono::seconds(1);
                            while (!quit.stop_requested() && Clock::now() < at)
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            flag = true;
                        });
                    }
                    const Duration limit = end == End::Limit ? Duration::from_secs(1) : Duration::from_secs(30);
                    const auto began = Clock::now();
                    const std::string ended = road.road(server, limit, stop);
                    const auto took = Clock::now() - began;
                    const std::size_t flooded = counts.sent.load();
                    const std::size_t full_steps = stepper ? stepper->full_steps() : 0;
                    stepper.reset();
                    done = true;
                    if (stopper.joinable()) {
                        stopper.request_stop();
                        stopper.join();
                    }
                    EXPECT_LT(took, kBound) << ended;
                    EXPECT_NE(ended.find(end == End::Limit ? road.at_limit : road.at_stop), std::string::npos) << ended;
                    // The flood ran while the road waited: it did not end the road itself.
                    EXPECT_GT(flooded, 100u) << "the server sent too little to flood";
                    // How many steps a second brings depends on the machine; that they met the flood
                    // does not.
                    if (flood != Flood::DribbledRecord && full_steps == 0 && run < kPremiseRuns) continue;
                    if (flood != Flood::DribbledRecord) {
                        EXPECT_GT(full_steps, 0u) << "no step found bytes of the flood waiting, in " << run << " runs";
                    }
                    break;
                }
            }
        }
    }
}

}  // namespace

TEST(TlsWaits, RecordsWithoutDataOrADribbleHoldNoReadPastItsLimitOrItsStop) {
    // The server takes the client's first frame and answers nothing, keeping the socket
    // full of records that make no data: the login, the flat-file login and a flat-file
    // read each end at their limit or their stop, as against a silent server.
    hold_roads(Served::AfterHandshake, {Flood::SessionTickets, Flood::KeyUpdates, Flood::DribbledRecord},
               {
                   {"KESTA start's login", kesta_start, "1000ms", std::string(kesta::kStartStopped)},
                   {"flat-file login", flat_login, "timed out after 1s", kCancelled},
                   {"flat-file read", flat_read, "flat-file read timed out", kCancelled},
               });
}

TEST(TlsWaits, HandshakeRecordsTheClientSkipsHoldNoHandshakePastItsLimitOrItsStop) {
    // A server with no key reads the ClientHello and answers with plaintext HelloRequests,
    // or a handshake record dribbled a byte at a time: the handshake of a streaming start, a
    // reconnect's and a flat-file login's each end at their limit or their stop.
    hold_roads(Served::InPlaceOfHandshake, {Flood::HelloRequests, Flood::DribbledRecord},
               {
                   {"KESTA handshake", kesta_handshake, "not finished within 1000 ms", "aborted: client shutting down"},
                   {"KESTA start", kesta_start, "not finished within 1000 ms", std::string(kesta::kStartStopped)},
                   {"flat-file login", flat_login, "timed out after 1s", kCancelled},
               });
}

TEST(TlsWaits, AStopDuringAReconnectsHandshakeUnderAFloodEndsTheSessionAtOnce) {
    // The session logs in, the server drops it, and the reconnect's handshake meets a flood
    // of plaintext HelloRequests; a second into that handshake the session is shut down:
    // the io thread ends within the bound, as against a silent server, though the
    // handshake's limit is half a minute.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, key.key);
    PlainFloodServer server(Flood::HelloRequests, kFloodPatience, [ctx](int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        std::uint8_t header[2];
        std::vector<std::uint8_t> credentials(256);
        if (SSL_accept(ssl) == 1 && kesta::test::ssl_read_exact(ssl, header, 2) &&
            kesta::test::ssl_read_exact(ssl, credentials.data(), header[0])) {
            const std::uint8_t metadata[] = {2, 3, '{', '}'};
            SSL_write(ssl, metadata, sizeof metadata);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        SSL_free(ssl);
    });
    const config::HostList hosts{{"127.0.0.1", server.port}};
    auto b = kesta::StreamingClientBuilder::with_hosts(credentials(), hosts, config::StreamingConfig{},
                                                      config::ReconnectConfig{});
    b.pin_sha256 = cert.pin_hex();
    b.allowed_hosts = {"127.0.0.1"};
    b.read_timeout_ms = 30'000;
    auto client = std::move(b).build(util::Stop::never());
    ASSERT_TRUE(client) << client.error().message;
    const auto joined = (*client)->joined_flag();
    const auto flooding = Clock::now() + std::chrono::seconds(10);
    while (server.counts.sent.load() == 0 && Clock::now() < flooding)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(server.counts.sent.load(), 0u) << "the reconnect never reached the flood";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto stopping = Clock::now();
    (*client)->shutdown();
    client->reset();
    const auto patience = stopping + kFloodPatience + std::chrono::seconds(5);
    while (!joined->load() && Clock::now() < patience) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(joined->load());
    EXPECT_LT(Clock::now() - stopping, kBound) << "the stop waited for the flood";
    SSL_CTX_free(ctx);
}

TEST(TlsStreamReads, SmallRecordsAreReadTogetherAndWhatEndsThemComesWithTheNextRead) {
    // The server sends three small records back to back, then its close message or a record
    // that does not decrypt. One read takes the three (what the engine holds tops it up),
    // and the end behind them is the next read's: a clean end, or the failure.
    TestKey key;
    TestCert cert(key, -kDay, kDay);
    for (const bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "close message" : "a record that does not decrypt");
        std::atomic<bool> done{false};
        TlsTestServer server(key, cert, [&](SSL* ssl) {
            std::uint8_t first[1];
            if (SSL_read(ssl, first, sizeof first) <= 0) return;
            // Made into memory and sent with one write, so the client's socket read takes all.
            BIO* made = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, made);
            for (const char* text : {"one,", "two,", "three"}) SSL_write(ssl, text, static_cast<int>(std::strlen(text)));
            if (clean) SSL_shutdown(ssl);
            std::vector<std::uint8_t> out(BIO_ctrl_pending(made));
            BIO_read(made, out.data(), static_cast<int>(out.size()));
            if (!clean) out.insert(out.end(), {0x17, 0x03, 0x03, 0x00, 0x20});
            if (!clean) out.insert(out.end(), 0x20, 0x5a);
            (void)::send(SSL_get_fd(ssl), out.data(), out.size(), MSG_NOSIGNAL);
            while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const auto secs = Duration::from_secs(2);
        tls::ConnectOptions options{"corvexa::test", "test", util::Stop::never(), std::nullopt, nullptr};
        auto c = tls::connect_to_server("127.0.0.1", server.port, secs, secs, secs, options, *flat_verifier(cert));
        ASSERT_TRUE(c) << c.error().error.display();
        ASSERT_TRUE(tls::write_all(*c->stream, std::vector<std::uint8_t>{1}));
        ASSERT_TRUE(c->stream->flush());
        std::vector<std::uint8_t> buf(4096);
        std::string got;
        // The session tickets come first, alone or with the records.
        for (int i = 0; i < 10 && got.size() < 13; ++i) {
            auto r = c->stream->read(buf);
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_GT(*r, 0u);
            got.append(reinterpret_cast<const char*>(buf.data()), *r);
            EXPECT_EQ(got, "one,two,three") << "the records were read one at a time";
        }
        auto end = c->stream->read(buf);
        if (clean) {
            ASSERT_TRUE(end) << end.error().display();
            EXPECT_EQ(*end, 0u);
        } else {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().kind, IoErrorKind::InvalidData) << end.error().display();
        }
        done = true;
    }
}
