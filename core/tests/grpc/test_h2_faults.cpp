// What a correct server never does, from the frame-level peer of tests/peers: each fault
// must come out as the one ChannelError variant the retry rules expect.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <thread>

#include "corvexa/gen/beta_quenlark.hpp"
#include "corvexa/orva/retry/classify.hpp"
#include "corvexa/util/text.hpp"
#include "grpc/connection.hpp"
#include "grpc_test_support.hpp"
#include "support/process_memory.hpp"

using namespace corvexa;
using namespace corvexa::test;
using grpc::Channel;
using grpc::ChannelError;
using Json = nlohmann::json;

namespace {

struct FaultPeer {
    explicit FaultPeer(const std::string& scenario, std::vector<std::string> extra = {}, bool tls = false)
        : log(dir.path() / "frames.jsonl") {
        std::vector<std::string> argv = {"--scenario", scenario, "--log", log.string()};
        if (tls) argv.insert(argv.end(), {"--tls", cert_dir().string()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = start_peer("h2_fault_peer.py", argv);
    }
    std::vector<Json> frames() const {
        std::vector<Json> out;
        std::ifstream f(log);
        for (std::string line; std::getline(f, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    // Connections the peer logged as `event` ("connection", "closed").
    int connections(std::string_view event) const {
        int n = 0;
        for (const auto& f : frames()) n += f.value("event", "") == event;
        return n;
    }
    // Waits up to `limit` for the peer to log a connection closed.
    bool closed_within(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (connections("closed") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return connections("closed") > 0;
    }
    TempDir dir;
    std::filesystem::path log;
    std::unique_ptr<test_support::PeerProcess> proc;
};

struct Outcome {
    bool call_ok = false;  // the call returned a stream
    int messages = 0;
    std::optional<ChannelError> error;
};

// Reads the rest of `s` into `o`: its messages, then its error if it fails.
asio::awaitable<void> read_rest(grpc::ServerStreaming& s, Outcome& o) {
    while (auto item = co_await s.next()) {
        if (!*item) {
            o.error = std::move(item->error());
            EXPECT_FALSE(co_await s.next());
            co_return;
        }
        ++o.messages;
    }
}

// Starts one call; into `o`, whether it returned a stream, else its error.
asio::awaitable<std::optional<grpc::ServerStreaming>> start_call(Channel& ch, std::optional<Duration> timeout,
                                                                 Outcome& o) {
    auto s = co_await ch.server_streaming(orva::proto::StockHistoryEodRequest{},
                                          orva::beta_quenlark::kPathStockHistoryEod, timeout);
    o.call_ok = s.has_value();
    if (!s) {
        o.error = std::move(s.error());
        co_return std::nullopt;
    }
    co_return std::move(*s);
}

// One call, read to its end; the error from the call or from the stream.
Outcome call_and_drain(TestLoop& loop, Channel& ch, std::optional<Duration> timeout = std::nullopt) {
    return loop.run([](Channel& ch, std::optional<Duration> timeout) -> asio::awaitable<Outcome> {
        Outcome o;
        auto s = co_await start_call(ch, timeout, o);
        if (s) co_await read_rest(*s, o);
        co_return o;
    }(ch, timeout));
}

grpc::ChannelResult<Channel> open(TestLoop& loop, std::uint16_t port, grpc::ChannelTuning tuning = test_tuning(),
                                  grpc::TlsConfigPtr tls = nullptr, Duration timeout = Duration::from_secs(5),
                                  std::shared_ptr<grpc::detail::ConnectionSeam> seam = nullptr) {
    return loop.run(Channel::connect(loop.executor(), Channel::Options{"127.0.0.1", port, std::move(tls), tuning, timeout,
                                                                       4 * 1024 * 1024, std::move(seam)}));
}

// One switch of a connection seam, on for the guard's life when `on`.
class Switched {
public:
    explicit Switched(std::atomic<bool>& what, bool on = true) : what_(what), on_(on) {
        if (on_) what_ = true;
    }
    ~Switched() {
        if (on_) what_ = false;
    }
    Switched(const Switched&) = delete;
    Switched& operator=(const Switched&) = delete;

private:
    std::atomic<bool>& what_;
    bool on_;
};

// `calls` calls one after another, each read to its OK end with `messages` messages.
void expect_whole_calls(TestLoop& loop, Channel& ch, int calls, int messages) {
    for (int call = 0; call < calls; ++call) {
        SCOPED_TRACE(call);
        const Outcome o = call_and_drain(loop, ch, Duration::from_secs(5));
        EXPECT_FALSE(o.error) << o.error->display();
        EXPECT_EQ(o.messages, messages);
    }
}

template <class V>
bool is(const std::optional<ChannelError>& e) {
    return e && std::holds_alternative<V>(e->v);
}

}  // namespace

TEST(H2Faults, StreamAndConnectionFailuresAreClassified) {
    TestLoop loop;
    struct Case {
        std::string scenario;
        std::string display;  // exact, or a prefix when it ends in '*'
        std::size_t variant;
    };
    const Case cases[] = {
        {"refused_stream", "h2 stream refused: stream reset by peer: REFUSED_STREAM (7)",
         ChannelError::Variant(ChannelError::H2StreamRefused{}).index()},
        {"cancel", "h2 stream: stream reset by peer: CANCEL (8)", ChannelError::Variant(ChannelError::H2Stream{}).index()},
        {"goaway_midstream", "h2 connection closed: *", ChannelError::Variant(ChannelError::ConnectionClosed{}).index()},
        {"no_trailers", "rpc failed: grpc-status=13: response ended without trailers",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        {"bad_status_details", "rpc failed: grpc-status=8: resource exhausted",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        {"oversize_message",
         "rpc failed: grpc-status=13: received message of 4194305 bytes is larger than max_message_size (4194304 bytes)",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        // Refused on the prefix alone, without waiting for a body that never comes.
        {"huge_prefix",
         "rpc failed: grpc-status=13: received message of 2147483647 bytes is larger than max_message_size (4194304 bytes)",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        {"http_404", "rpc failed: grpc-status=12: HTTP status 404 without a gRPC status",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        // A web page, not bytes read as gRPC frames ("compressed message received").
        {"html_body", "rpc failed: grpc-status=2: response content-type \"text/html\" is not application/grpc",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        // GOAWAYs after the first draw on the allowance for frames that carry nothing,
        // whatever their ids. Once it is spent, one that tells something new is still acted
        // on: a lower last stream id refuses the call's stream; one that names an error
        // leaves the stream to be lost with the connection, as it would alone.
        {"goaway_mid_call",
         "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: it kept sending GOAWAY frames after the "
         "first, which carry nothing (ENHANCE_YOUR_CALM)",
         ChannelError::Variant(ChannelError::Rpc{}).index()},
        {"goaway_spent_refuse", "h2 connection closed: connection going away: NO_ERROR (0), stream not processed",
         ChannelError::Variant(ChannelError::ConnectionClosed{}).index()},
        {"goaway_spent_error", "h2 connection closed: connection lost: connection closed by peer",
         ChannelError::Variant(ChannelError::ConnectionClosed{}).index()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FaultPeer peer(c.scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const Outcome o = call_and_drain(loop, *ch);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->v.index(), c.variant) << o.error->display();
        if (c.display.ends_with('*'))
            EXPECT_TRUE(o.error->display().starts_with(c.display.substr(0, c.display.size() - 1))) << o.error->display();
        else
            EXPECT_EQ(o.error->display(), c.display);
        if (const auto* rpc = std::get_if<ChannelError::Rpc>(&o.error->v)) {
            EXPECT_FALSE(rpc->status.retry_after);
        }
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

TEST(H2Faults, TrailersOnlyStatusesFailTheCall) {
    TestLoop loop;
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {4, "deadline exceeded"}, {8, "resource exhausted"}, {14, "unavailable"}, {16, "unauthenticated"}}) {
        SCOPED_TRACE(code);
        FaultPeer peer("trailers_only_" + std::to_string(code),
                       {"--retry-after-ms", "1500", "--http-status-code", " 503 ", "--grpc-message", text + " 50%"});
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch);
        const Outcome o = call_and_drain(loop, *ch);
        EXPECT_FALSE(o.call_ok);
        ASSERT_TRUE(is<ChannelError::Rpc>(o.error)) << (o.error ? o.error->display() : "no error");
        const auto& st = std::get<ChannelError::Rpc>(o.error->v).status;
        EXPECT_EQ(st.code, static_cast<std::uint32_t>(code));
        EXPECT_EQ(st.message, text + " 50%");  // percent-decoded
        EXPECT_EQ(st.retry_after, Duration::from_millis(1500));
        EXPECT_EQ(st.http_status_code, 503);
        const Error e = Error::from(*o.error);
        ASSERT_TRUE(e.is<Error::Grpc>());
        EXPECT_EQ(static_cast<int>(e.get_if<Error::Grpc>()->kind), code);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

TEST(H2Faults, OpeningFailuresAreClassified) {
    TestLoop loop;
    const Duration short_timeout = Duration::from_millis(700);
    {
        FaultPeer silent("silent_tcp");
        auto ch = open(loop, silent.proc->port(), test_tuning(), nullptr, short_timeout);
        ASSERT_FALSE(ch);
        EXPECT_EQ(ch.error().display(), fmt::format("h2 connection closed: connect to 127.0.0.1:{} timed out: connection timed out",
                                                    silent.proc->port()));
    }
    {
        FaultPeer mute("tls_no_settings", {}, true);
        auto tls = grpc::build_tls_config(read_file(cert_dir() / "ca.pem"));
        ASSERT_TRUE(tls);
        auto ch = open(loop, mute.proc->port(), test_tuning(), *tls, short_timeout);
        ASSERT_FALSE(ch);
        EXPECT_TRUE(is<ChannelError::ConnectionClosed>(std::optional(ch.error()))) << ch.error().display();
        EXPECT_NE(ch.error().display().find("timed out"), std::string::npos);
    }
    // An HTTP/1.1 answer to the preface, on a connection the peer keeps open: a handshake
    // failure at once, not a lost connection at the end of the connect timeout.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "h2c");
        FaultPeer http1("http1_answer", {}, tls);
        grpc::TlsConfigPtr config;
        if (tls) {
            auto built = grpc::build_tls_config(read_file(cert_dir() / "ca.pem"));
            ASSERT_TRUE(built);
            config = *built;
        }
        const auto start = std::chrono::steady_clock::now();
        auto ch = open(loop, http1.proc->port(), test_tuning(), config, Duration::from_secs(20));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(ch);
        EXPECT_TRUE(is<ChannelError::Rpc>(std::optional(ch.error()))) << ch.error().display();
        EXPECT_EQ(ch.error().display(),
                  "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: SETTINGS expected (PROTOCOL_ERROR)");
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    {
        const test_support::RefusedPort refused;
        const auto port = refused.port();
        auto ch = open(loop, port);
        ASSERT_FALSE(ch);
        EXPECT_EQ(ch.error().display(), fmt::format("tcp connect to 127.0.0.1:{}: Connection refused (os error 111)", port));
    }
}

// The server drops the connection a call went out on; the one the next call re-opens it
// answers with no HTTP/2 at all. That call fails as the server's fault, which no retry
// mends, on one more connection: it read as a lost connection, tried again on a new one.
TEST(H2Faults, AFaultOnAReopenedConnectionIsTheServersAndNotRetried) {
    TestLoop loop;
    for (const std::string scenario : {"reopen_http1", "reopen_ping_first"}) {
        SCOPED_TRACE(scenario);
        FaultPeer peer(scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const Outcome lost = call_and_drain(loop, *ch, Duration::from_secs(5));
        EXPECT_TRUE(is<ChannelError::ConnectionClosed>(lost.error)) << (lost.error ? lost.error->display() : "no error");

        const auto start = std::chrono::steady_clock::now();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(20));
        ASSERT_TRUE(is<ChannelError::Rpc>(o.error)) << (o.error ? o.error->display() : "no error");
        EXPECT_EQ(o.error->display(),
                  "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: SETTINGS expected (PROTOCOL_ERROR)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the connect timeout
        const Error e = Error::from(*o.error);
        EXPECT_EQ(orva::retry::judge_failure(e, false), orva::retry::Verdict::Terminal);
        EXPECT_EQ(peer.connections("connection"), 2);
    }
}

// Also when the allocator refuses the handler that hands a drop to the connection's strand
// (a destructor, which must not throw): the strand then resets the stream at its next write,
// and closes a dropped connection within a keep-alive tick.
TEST(H2Faults, DroppedStreamsAreResetAndReturnTheirCredit) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "drops posted without memory" : "drops posted");
        TestLoop loop;
        constexpr int kMessages = 200, kSize = 16000;  // 3.2 MB per call
        FaultPeer peer("stream_many", {"--messages", std::to_string(kMessages), "--message-size", std::to_string(kSize)});
        grpc::ChannelTuning tuning;
        tuning.stream_window = 256 * 1024;
        tuning.connection_window = 1024 * 1024;  // four abandoned full stream windows would exhaust it
        const auto seam = std::make_shared<grpc::detail::ConnectionSeam>();
        auto ch = open(loop, peer.proc->port(), tuning, nullptr, Duration::from_secs(5), seam);
        ASSERT_TRUE(ch);
        constexpr int kDropped = 24;
        for (int i = 0; i < kDropped; ++i) {
            loop.run([](Channel& c, std::atomic<bool>& refuse, bool refused) -> asio::awaitable<void> {
                auto s = co_await c.server_streaming(orva::proto::StockHistoryEodRequest{},
                                                       orva::beta_quenlark::kPathStockHistoryEod, Duration::from_secs(3));
                EXPECT_TRUE(s);
                if (!s) co_return;
                auto first = co_await s->next();
                EXPECT_TRUE(first && *first);
                // Let the peer fill the stream window before the stream is dropped unread.
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
                co_await t.async_wait(asio::use_awaitable);
                const Switched refusing(refuse, refused);
                const grpc::ServerStreaming dropped = std::move(*s);
            }(*ch, seam->refuse_drop_posts, refused));
        }
        EXPECT_EQ(ch->in_flight(), 0u);
        const auto start = std::chrono::steady_clock::now();
        // A stall (credit never returned) ends at the deadline instead of hanging.
        const Outcome full = call_and_drain(loop, *ch, Duration::from_secs(10));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(full.error) << full.error->display();
        EXPECT_EQ(full.messages, kMessages);
        EXPECT_LT(took, std::chrono::seconds(5));

        // Every dropped stream was reset with CANCEL, on the one connection.
        std::set<int> reset;
        for (const auto& f : peer.frames()) {
            if (f.contains("event")) continue;
            EXPECT_EQ(f["conn"], 1);
            if (f.value("frame", "") == "RST_STREAM") {
                EXPECT_EQ(f["code"], 8);
                reset.insert(f["stream"].get<int>());
            }
            EXPECT_NE(f.value("frame", ""), "PING");  // no keep-alive within the interval
        }
        EXPECT_EQ(reset.size(), static_cast<std::size_t>(kDropped));

        if (!refused) continue;
        {
            const Switched refusing(seam->refuse_drop_posts);
            const Channel dropped = std::move(*ch);
        }
        EXPECT_TRUE(peer.closed_within(std::chrono::seconds(20)));
    }
}

// Memory the allocator refuses a connection fails it, and the calls on it, as memory: the
// call in flight, and one whose connection fails before its first read. That is a receive
// buffer, a buffer to send frames in (the credit the reader gives back, in flight), or a
// coroutine frame of the reader or the keep-alive, which run detached: as
// they start or at a suspension of the reader (a call left waiting for a reader that is
// gone would end in its deadline, far past the pull). The channel goes on: once memory is
// there again, its next call reconnects and reads whole.
TEST(H2Faults, MemoryAConnectionIsRefusedFailsTheCallsAsMemory) {
    using Refusal = std::atomic<bool> grpc::detail::ConnectionSeam::*;
    struct Case {
        Refusal refuse;
        std::string in_flight;  // the call in flight's error
        std::string fresh;      // the error of a call whose new connection is refused
    };
    const Case cases[] = {
        {&grpc::detail::ConnectionSeam::refuse_receive_buffers, "could not allocate a receive buffer of 64 KiB",
         "could not allocate a receive buffer of 64 KiB"},
        {&grpc::detail::ConnectionSeam::refuse_loop_frames, "could not allocate memory for the connection's reader",
         "could not allocate memory for the connection's keep-alive"},
        {&grpc::detail::ConnectionSeam::refuse_send_buffers, "could not allocate memory to send on the connection",
         "could not allocate memory to send on the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_flight);
        TestLoop loop;
        constexpr int kMessages = 200, kSize = 16000;  // 3.2 MB, through many receive buffers
        FaultPeer peer("stream_many", {"--messages", std::to_string(kMessages), "--message-size", std::to_string(kSize)});
        grpc::ChannelTuning tuning;
        tuning.stream_window = 256 * 1024;  // the rest comes only as the reader reads
        const auto seam = std::make_shared<grpc::detail::ConnectionSeam>();
        auto ch = open(loop, peer.proc->port(), tuning, nullptr, Duration::from_secs(5), seam);
        ASSERT_TRUE(ch) << ch.error().display();
        std::atomic<bool>& refuse = (*seam).*c.refuse;

        const Outcome in_flight = loop.run([](Channel& ch, std::atomic<bool>& refuse) -> asio::awaitable<Outcome> {
            Outcome o;
            auto s = co_await start_call(ch, Duration::from_secs(60), o);
            if (!s) co_return o;
            // The first message read, a stream window of the rest is in the connection's
            // buffers; what the peer sends after it needs new ones.
            auto first = co_await s->next();
            if (!first || !*first) co_return o;
            ++o.messages;
            const Switched refusing(refuse);
            co_await read_rest(*s, o);
            co_return o;
        }(*ch, refuse));
        ASSERT_TRUE(in_flight.call_ok);
        ASSERT_TRUE(in_flight.error) << in_flight.messages << " messages";
        EXPECT_TRUE(is<ChannelError::OutOfMemory>(in_flight.error)) << in_flight.error->display();
        EXPECT_EQ(in_flight.error->display(), c.in_flight);
        EXPECT_EQ(to_error(*in_flight.error).display(), c.in_flight);
        EXPECT_LT(in_flight.messages, kMessages);

        Outcome o;
        {
            const Switched refusing(refuse);  // the call's new connection fails before it reads anything
            o = call_and_drain(loop, *ch, Duration::from_secs(60));
        }
        ASSERT_TRUE(o.error);
        EXPECT_TRUE(is<ChannelError::OutOfMemory>(o.error)) << o.error->display();
        EXPECT_EQ(o.error->display(), c.fresh);
        EXPECT_EQ(o.messages, 0);

        const Outcome after = call_and_drain(loop, *ch, Duration::from_secs(10));
        EXPECT_FALSE(after.error) << after.error->display();
        EXPECT_EQ(after.messages, kMessages);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

TEST(H2Faults, AHeaderListPastTheBoundFailsTheCallAtOnceAndIsNotKept) {
    // The peer's blocks decode to about 129 MB each; the bound is 64 KiB.
    TestLoop loop;
    struct Case {
        std::string scenario, display;
        bool open;  // the stream is still open, so the client resets it
    };
    const Case cases[] = {
        {"header_bomb", "h2 stream: response headers exceed the header list limit of 65536 bytes", true},
        {"trailer_bomb", "h2 stream: response trailers exceed the header list limit of 65536 bytes", false},
    };
    for (const auto& [scenario, display, open_stream] : cases) {
        SCOPED_TRACE(scenario);
        FaultPeer peer(scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const test_support::ResidentGrowth peak(test_support::ResidentGrowth::Of::Peak);
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(10));
        const auto took = std::chrono::steady_clock::now() - start;
        const std::size_t grown_kib = peak.kib();
        EXPECT_LT(grown_kib, 16u * 1024) << "peak resident size grew by " << grown_kib << " KiB";
        // Short of the call's 10 s deadline, so a call that waited for it fails; the rest is
        // room for a loaded machine, where the peer encodes and sends the bomb in Python (this
        // took 5.2 s with two test runs at once on one machine, 0.5 to 1.3 s alone).
        EXPECT_LT(took, std::chrono::seconds(9));
        ASSERT_TRUE(is<ChannelError::H2Stream>(o.error)) << (o.error ? o.error->display() : "no error");
        EXPECT_EQ(o.error->display(), display);
        EXPECT_EQ(ch->in_flight(), 0u);

        // The bound was advertised, and an open stream reset.
        bool advertised = false, reset = false;
        for (int i = 0; i < 100; ++i) {
            for (const auto& f : peer.frames()) {
                if (f.value("frame", "") == "SETTINGS" && f["settings"].value("MAX_HEADER_LIST_SIZE", 0) == 65536)
                    advertised = true;
                if (f.value("frame", "") == "RST_STREAM") reset = true;
            }
            if (advertised && reset == open_stream) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(advertised);
        EXPECT_EQ(reset, open_stream);
    }
}

// A 100 (Continue) or 103 head before the real one is skipped: the call reads the final
// head, every message and the trailers.
TEST(H2Faults, AnInformationalHeadBeforeTheResponseIsSkipped) {
    TestLoop loop;
    FaultPeer peer("informational_head", {"--messages", "3"});
    auto ch = open(loop, peer.proc->port());
    ASSERT_TRUE(ch) << ch.error().display();
    const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(5));
    EXPECT_TRUE(o.call_ok);
    EXPECT_FALSE(o.error) << o.error->display();
    EXPECT_EQ(o.messages, 3);
}

// A server that keeps sending frames no call reads (informational heads without end, DATA
// or heads for a stream it ended or reset itself) costs the client nothing once the call
// is over: the call fails or finishes, and then the connection is ended, where nghttp2
// read and decoded every such frame for as long as the server sent them.
TEST(H2Faults, FramesForStreamsThatAreOverEndTheConnection) {
    TestLoop loop;
    struct Case {
        std::string scenario;
        std::string display;  // empty: the call succeeds
        int messages;
    };
    const Case cases[] = {
        {"informational_flood",
         "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: more than 8 informational (1xx) heads on "
         "a stream (ENHANCE_YOUR_CALM)",
         0},
        {"data_after_end", "", 1},
        {"headers_after_reset", "h2 stream: stream reset by peer: INTERNAL_ERROR (2)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FaultPeer peer(c.scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(20));
        EXPECT_EQ(o.error ? o.error->display() : "", c.display);
        EXPECT_EQ(o.messages, c.messages);
        // The peer floods for 60 s unless the client ends the connection.
        EXPECT_TRUE(peer.closed_within(std::chrono::seconds(30)));
    }
}

// A server that sends a PING, a connection WINDOW_UPDATE and a stream WINDOW_UPDATE before
// every message, each message padded, stays within the allowance for frames that carry
// nothing: its calls are answered whole, one after another on the one connection.
TEST(H2Faults, AServerThatSendsControlFramesWithEveryMessageIsAnsweredWhole) {
    TestLoop loop;
    FaultPeer peer("chatty", {"--messages", "5000"});
    auto ch = open(loop, peer.proc->port());
    ASSERT_TRUE(ch) << ch.error().display();
    expect_whole_calls(loop, *ch, 3, 5000);
    EXPECT_EQ(peer.connections("connection"), 1);
}

// DATA past the stream's window: the call fails with what the server did as soon as the
// client has reset the stream, before the messages that came ahead of it are read.
TEST(H2Faults, AStreamWindowOverrunIsReportedWhenItIsFound) {
    TestLoop loop;
    FaultPeer peer("stream_window_overrun");
    grpc::ChannelTuning tuning;
    tuning.stream_window = 65535;  // the peer sends 81,920 bytes
    auto ch = open(loop, peer.proc->port(), tuning);
    ASSERT_TRUE(ch) << ch.error().display();
    const auto reset = [&peer] {
        for (const auto& f : peer.frames())
            if (f.value("frame", "") == "RST_STREAM") return f.value("code", -1);
        return -1;
    };
    const Outcome o = loop.run([](Channel& ch, const auto& reset) -> asio::awaitable<Outcome> {
        Outcome o;
        auto s = co_await start_call(ch, Duration::from_secs(20), o);
        if (!s) co_return o;
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && reset() < 0; ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_await read_rest(*s, o);
        co_return o;
    }(*ch, reset));
    EXPECT_EQ(reset(), 3);  // FLOW_CONTROL_ERROR
    EXPECT_EQ(o.messages, 0);
    EXPECT_EQ(o.error ? o.error->display() : "no error",
              "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: DATA past the stream's flow-control "
              "window (FLOW_CONTROL_ERROR)");
}

// A server that lets no request out (no stream allowed, a window held at one byte) fails
// the call well before its deadline, and the next call takes a new connection; a window
// that opens a byte at a time, slower than the bound altogether, is slow and not broken.
TEST(H2Faults, ARequestTheServerLetsNoFurtherFailsAndTheNextTakesANewConnection) {
    TestLoop loop;
    struct Case {
        std::string scenario;
        std::string display;  // empty: both calls succeed, on one connection
    };
    const Case cases[] = {
        {"no_streams", "h2 stream refused: the server allows no streams on this connection "
                       "(SETTINGS_MAX_CONCURRENT_STREAMS 0)"},
        {"window_held", "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: no flow-control credit for "
                        "the request in 1000 ms (FLOW_CONTROL_ERROR)"},
        {"window_trickle", ""},
    };
    grpc::ChannelTuning tuning;
    tuning.keepalive_timeout = Duration::from_secs(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FaultPeer peer(c.scenario, {"--messages", "3"});
        auto ch = open(loop, peer.proc->port(), tuning);
        ASSERT_TRUE(ch) << ch.error().display();
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            const auto start = std::chrono::steady_clock::now();
            const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(30));
            EXPECT_EQ(o.error ? o.error->display() : "", c.display);
            EXPECT_EQ(o.messages, c.display.empty() ? 3 : 0);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        }
        EXPECT_EQ(peer.connections("connection"), c.display.empty() ? 1 : 2);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

// A connection whose SETTINGS came with a GOAWAY takes no call, even while the server
// keeps it open: the channel's call goes to a new connection (it used to fail there with
// "connection going away" on every attempt, never reconnecting).
TEST(H2Faults, AConnectionThatGoesAwayAtItsSettingsIsNotUsed) {
    TestLoop loop;
    FaultPeer peer("goaway_at_settings", {"--messages", "3"});
    auto ch = open(loop, peer.proc->port());
    ASSERT_TRUE(ch) << ch.error().display();
    expect_whole_calls(loop, *ch, 2, 3);
    for (const auto& f : peer.frames()) {
        if (f.value("frame", "") == "HEADERS") {
            EXPECT_EQ(f["conn"], 2);
        }
    }
}

// Whatever a server puts in grpc-status and grpc-message, the call ends with a status
// whose message is valid UTF-8 text (it becomes an exception's text).
TEST(H2Faults, TrailerStatusTextsFromTheServerAreReadSafely) {
    TestLoop loop;
    struct Case {
        std::string status, message;
        std::optional<std::uint32_t> code;  // none: the call succeeds
        std::string text;
    };
    const Case cases[] = {
        {"5", "%ff%fe bad %C3%A9", 5, "\uFFFD\uFFFD bad \u00E9"},  // invalid bytes become U+FFFD
        {"5", "%C3%28 %ED%A0%80", 5, "\uFFFD( \uFFFD\uFFFD\uFFFD"},  // a broken pair, a surrogate
        {"3", "50% off %zz%4", 3, "50% off %zz%4"},                       // stray '%' kept as sent
        {"99", "", 99, ""},
        {"abc", "", 2, "invalid grpc-status \"abc\""},
        {"4294967296", "", 2, "invalid grpc-status \"4294967296\""},
        {"-1", "", 2, "invalid grpc-status \"-1\""},
        {"0", "%ff", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + " " + c.message);
        FaultPeer peer("raw_status", {"--messages", "0", "--grpc-status", c.status, "--grpc-message", c.message});
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(5));
        if (!c.code) {
            EXPECT_FALSE(o.error) << o.error->display();
            continue;
        }
        ASSERT_TRUE(is<ChannelError::Rpc>(o.error)) << (o.error ? o.error->display() : "no error");
        const auto& st = std::get<ChannelError::Rpc>(o.error->v).status;
        EXPECT_EQ(st.code, *c.code);
        EXPECT_EQ(st.message, c.text);
        EXPECT_TRUE(text::is_valid_utf8(st.message));
    }
}

// Frames no correct server sends, at points of a call: each call ends, at once or at its
// deadline, with an error, and never as a success that lost what was still to come.
TEST(H2Faults, HostileFramesEndTheCallWithAnError) {
    TestLoop loop;
    struct Case {
        std::string scenario;
        std::size_t variant;
        int messages;  // read before the error
        bool at_deadline;
    };
    const auto variant = [](ChannelError::Variant v) { return v.index(); };
    const Case cases[] = {
        // Half a message, then silence on a live connection that answers PINGs.
        {"stall_mid_message", variant(ChannelError::DeadlineElapsed{}), 0, true},
        // GOAWAY that lets the stream finish, which then never does.
        {"goaway_hold", variant(ChannelError::DeadlineElapsed{}), 1, true},
        // RST_STREAM(NO_ERROR) in place of trailers.
        {"rst_no_error", variant(ChannelError::H2Stream{}), 2, false},
        // Answers queued past nghttp2's bound: the server's fault, as the other violations.
        {"ping_flood", variant(ChannelError::Rpc{}), 0, false},
    };
    constexpr auto kDeadline = std::chrono::milliseconds(1500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FaultPeer peer(c.scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_millis(kDeadline.count()));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->v.index(), c.variant) << o.error->display();
        EXPECT_EQ(o.messages, c.messages);
        if (c.at_deadline) {
            EXPECT_GE(took, kDeadline);
        }
        EXPECT_LT(took, kDeadline + std::chrono::seconds(2));
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

// A frame that breaks HTTP/2 makes nghttp2 end the connection with a GOAWAY of its own;
// the call fails with what the server did, as the server's failure (INTERNAL), never as a
// lost connection that the retry loop would try again.
TEST(H2Faults, AServerThatBreaksHttp2IsNamedAndNotRetried) {
    TestLoop loop;
    struct Case {
        std::string scenario;
        std::uint32_t code;  // of the client's GOAWAY
        std::string reason;
    };
    const Case cases[] = {
        {"push_promise", 1, "PUSH_PROMISE: push disabled"},
        {"table_size_past_setting", 9, "a header block that does not decode"},
        {"table_size_after_field", 9, "a header block that does not decode"},
        {"data_on_idle_stream", 1, "DATA: stream in idle"},
        {"window_update_zero", 1, "WINDOW_UPDATE: window_size_increment == 0"},
        {"oversize_frame", 6, "too large frame size"},
        // Two connection WINDOW_UPDATEs that take the window past 2^31-1.
        {"window_overflow", 3, "flow control violated"},
        {"settings_enable_push", 1, "SETTINGS: server attempted to enable push"},
        {"settings_odd_length", 6, "a frame of an invalid length"},
        {"continuation_alone", 1, "CONTINUATION: unexpected"},
        {"ping_on_stream", 1, "PING: stream_id != 0"},
        {"rst_on_idle_stream", 1, "RST_STREAM: stream in idle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        FaultPeer peer(c.scenario);
        auto ch = open(loop, peer.proc->port());
        ASSERT_TRUE(ch) << ch.error().display();
        const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(5));
        ASSERT_TRUE(is<ChannelError::Rpc>(o.error)) << (o.error ? o.error->display() : "no error");
        EXPECT_EQ(o.error->display(), fmt::format("rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: "
                                                  "{} ({})",
                                                  c.reason, grpc::h2_code_name(c.code)));
        const Error e = Error::from(*o.error);
        ASSERT_TRUE(e.is<Error::Grpc>());
        EXPECT_EQ(e.get_if<Error::Grpc>()->kind, GrpcStatusKind::Internal);
        EXPECT_EQ(orva::retry::judge_failure(e, false), orva::retry::Verdict::Terminal);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
}

// A frame that breaks HTTP/2, read while a write of the connection is still in flight:
// nghttp2's GOAWAY then leaves after that write, and a peer that ignores it and sends
// nothing more must neither keep the call waiting for its deadline nor leave the channel
// on the ended session, where each later call was refused ("h2 stream refused", retried).
TEST(H2Faults, AFaultReadWhileAWriteIsInFlightEndsTheConnectionAtOnce) {
    TestLoop loop;
    FaultPeer peer("violation_after_ping");
    const auto seam = std::make_shared<grpc::detail::ConnectionSeam>();
    auto ch = open(loop, peer.proc->port(), test_tuning(), nullptr, Duration::from_secs(5), seam);
    ASSERT_TRUE(ch) << ch.error().display();
    const auto logged = [&peer](const std::string& frame, bool ack) {
        for (const auto& f : peer.frames())
            if (f.value("frame", "") == frame && f.value("ack", false) == ack) return true;
        return false;
    };
    const auto wait_for = [](const auto& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The peer PINGs 300 ms after the request; the ACK's write is held until the peer has
    // answered it with the fault. On a machine too loaded for these steps the ACK goes out
    // unheld, the call fails as any other broken-protocol call does, and the test skips.
    std::thread holder([&] {
        wait_for([&] { return logged("HEADERS", false); }, std::chrono::seconds(3));
        const Switched held(seam->hold_write_completions);
        wait_for([&] { return logged("PING", true); }, std::chrono::seconds(3));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = call_and_drain(loop, *ch, Duration::from_secs(8));
    const auto took = std::chrono::steady_clock::now() - start;
    holder.join();
    if (seam->faults_behind_held_writes.load() == 0)
        GTEST_SKIP() << "the fault was not read while the held write was in flight (a loaded machine): not exercised";
    const std::string broke =
        "rpc failed: grpc-status=13: the server broke the HTTP/2 protocol: WINDOW_UPDATE: window_size_increment == 0 "
        "(PROTOCOL_ERROR)";
    EXPECT_EQ(o.error ? o.error->display() : "no error", broke);
    EXPECT_LT(took, std::chrono::seconds(6));

    // The next call goes to a new connection, which the peer breaks the same way.
    const Outcome next = call_and_drain(loop, *ch, Duration::from_secs(8));
    EXPECT_EQ(next.error ? next.error->display() : "no error", broke);
    std::vector<int> calls_on;
    for (const auto& f : peer.frames())
        if (f.value("frame", "") == "HEADERS") calls_on.push_back(f["conn"].get<int>());
    EXPECT_EQ(calls_on, (std::vector<int>{1, 2}));
}

// SETTINGS at their extremes (no header table, the largest window and frame size) change
// nothing a call reads.
TEST(H2Faults, ExtremeSettingsFromTheServerAreHonoured) {
    TestLoop loop;
    FaultPeer peer("extreme_settings");
    auto ch = open(loop, peer.proc->port());
    ASSERT_TRUE(ch) << ch.error().display();
    expect_whole_calls(loop, *ch, 2, 3);
}

// A message sent a byte per DATA frame is held in blocks of bytes, not in a piece per
// frame: its call's memory stays near the message's size (it grew by 76 MiB for 1 MiB).
TEST(H2Faults, AMessageInOneByteFramesIsHeldInBlocks) {
    TestLoop loop;
    constexpr int kSize = 1 << 20;
    FaultPeer peer("tiny_frames", {"--message-size", std::to_string(kSize)});
    auto ch = open(loop, peer.proc->port());
    ASSERT_TRUE(ch) << ch.error().display();
    const test_support::ResidentGrowth peak(test_support::ResidentGrowth::Of::Peak);
    const auto got = loop.run([](Channel& ch) -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> bytes;
        auto s = co_await ch.server_streaming(orva::proto::StockHistoryEodRequest{},
                                              orva::beta_quenlark::kPathStockHistoryEod, Duration::from_secs(30));
        EXPECT_TRUE(s);
        if (!s) co_return bytes;
        int messages = 0;
        while (auto item = co_await s->next()) {
            EXPECT_TRUE(*item) << (*item).error().display();
            if (!*item) break;
            ++messages;
            for (const grpc::Piece& p : (*item)->pieces) bytes.insert(bytes.end(), p.begin(), p.end());
        }
        EXPECT_EQ(messages, 1);
        co_return bytes;
    }(*ch));
    const std::size_t growth_kib = peak.kib();
    // The peer's message: field 1 holding kSize - 4 zero bytes.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 4), (std::vector<std::uint8_t>{0x0a, 0xfc, 0xff, 0x3f}));
    EXPECT_EQ(std::count(got.begin() + 4, got.end(), 0), kSize - 4);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps every freed block a while
    EXPECT_LT(growth_kib, 16u * 1024) << "peak grew by " << growth_kib << " KiB";
#else
    (void)growth_kib;
#endif
}

// A connection opens streams with ids up to 2^31-1 and no more: the call that takes the
// last one marks it as taking no further call, so the next call goes out on a new
// connection instead of failing there, while the calls on the old one run to their end.
TEST(H2Faults, AConnectionThatHasUsedEveryStreamIdHandsTheNextCallToANewOne) {
    TestLoop loop;
    FaultPeer peer("stream_many", {"--messages", "2"});
    auto seam = std::make_shared<grpc::detail::ConnectionSeam>();
    seam->first_stream_id = 0x7ffffffd;
    auto ch = open(loop, peer.proc->port(), test_tuning(), nullptr, Duration::from_secs(5), seam);
    ASSERT_TRUE(ch) << ch.error().display();
    // The last id held open by a call that is still being read when the next one starts.
    const auto [held, next] = loop.run([](Channel& ch) -> asio::awaitable<std::pair<Outcome, Outcome>> {
        Outcome first;
        auto s = co_await start_call(ch, Duration::from_secs(5), first);
        Outcome last;
        auto open = co_await start_call(ch, Duration::from_secs(5), last);
        Outcome after;
        auto s3 = co_await start_call(ch, Duration::from_secs(5), after);
        if (s3) co_await read_rest(*s3, after);
        if (open) co_await read_rest(*open, last);
        if (s) co_await read_rest(*s, first);
        EXPECT_FALSE(first.error) << first.error->display();
        EXPECT_EQ(first.messages, 2);
        co_return std::pair{std::move(last), std::move(after)};
    }(*ch));
    for (const Outcome* o : {&held, &next}) {
        EXPECT_FALSE(o->error) << o->error->display();
        EXPECT_EQ(o->messages, 2);
    }
    expect_whole_calls(loop, *ch, 1, 2);
    std::vector<std::pair<int, std::int64_t>> streams;  // (connection, stream) of each request
    for (const auto& f : peer.frames())
        if (f.value("frame", "") == "HEADERS")
            streams.emplace_back(f["conn"].get<int>(), f["stream"].get<std::int64_t>());
    EXPECT_EQ(streams, (std::vector<std::pair<int, std::int64_t>>{
                           {1, 0x7ffffffd}, {1, 0x7fffffff}, {2, 1}, {2, 3}}));
}

// Two calls that pick the connection before either takes its last id: the one left without
// an id is refused unsent, a failure its retry mends on a new connection, never the
// stream error that ends a request.
TEST(H2Faults, ACallLeftWithoutAStreamIdIsRefusedForItsRetry) {
    TestLoop loop(1);  // both calls pick the connection before its strand opens either
    FaultPeer peer("stream_many", {"--messages", "2"});
    auto seam = std::make_shared<grpc::detail::ConnectionSeam>();
    seam->first_stream_id = 0x7fffffff;
    auto ch = open(loop, peer.proc->port(), test_tuning(), nullptr, Duration::from_secs(5), seam);
    ASSERT_TRUE(ch) << ch.error().display();
    auto drain = [](Channel& ch) -> asio::awaitable<Outcome> {
        Outcome o;
        auto s = co_await start_call(ch, Duration::from_secs(5), o);
        if (s) co_await read_rest(*s, o);
        co_return o;
    };
    auto a = asio::co_spawn(asio::make_strand(loop.executor()), drain(*ch), asio::use_future);
    auto b = asio::co_spawn(asio::make_strand(loop.executor()), drain(*ch), asio::use_future);
    int refused = 0;
    for (const Outcome& o : {a.get(), b.get()}) {
        if (!o.error) {
            EXPECT_EQ(o.messages, 2);
            continue;
        }
        ++refused;
        EXPECT_TRUE(is<ChannelError::H2StreamRefused>(o.error)) << o.error->display();
        EXPECT_EQ(orva::retry::judge_failure(Error::from(ChannelError(*o.error)), false), orva::retry::Verdict::Retry);
    }
    EXPECT_LE(refused, 1);
    expect_whole_calls(loop, *ch, 1, 2);
    int requests = 0;
    for (const auto& f : peer.frames()) requests += f.value("frame", "") == "HEADERS";
    EXPECT_EQ(requests, 3 - refused);
    EXPECT_EQ(peer.connections("connection"), 2);
}
