// Calls against the real gRPC server of tests/peers: every RPC path over h2c and TLS,
// certificate checks, statuses with retry hints, and the in-flight accounting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "corvexa/gen/beta_quenlark.hpp"
#include "corvexa/grpc/pool.hpp"
#include "corvexa/version.hpp"
#include "grpc_test_support.hpp"
#include "util/async_test_support.hpp"

using namespace corvexa;
using namespace corvexa::test;
using grpc::Channel;
using grpc::ChannelError;
using grpc::ChannelResult;
using grpc::ServerStreaming;

namespace {

template <class Req>
Req request_for(std::string_view name) {
    Req r;
    orva::proto::QueryInfo qi;
    qi.auth_token = orva::proto::AuthToken{std::string(name)};
    qi.client_type = "python";
    qi.client_version = "0.5.0";
    r.query_info = std::move(qi);
    r.params.emplace();
    return r;
}

template <class Req>
std::string encoded_b64(const Req& r) {
    std::vector<std::uint8_t> b;
    r.encode_raw(b);
    return base64(b);
}

// Reads a stream to its end: the number of messages, or the first error.
asio::awaitable<std::expected<int, ChannelError>> drain(ServerStreaming& s) {
    int n = 0;
    while (auto item = co_await s.next()) {
        if (!*item) co_return std::unexpected(std::move(item->error()));
        ++n;
    }
    co_return n;
}

grpc::TlsConfigPtr test_tls() {
    auto cfg = grpc::build_tls_config(read_file(cert_dir() / "ca.pem"));
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
}

ChannelResult<Channel> open(TestLoop& loop, std::string host, std::uint16_t port, grpc::TlsConfigPtr tls,
                            Duration timeout = Duration::from_secs(5)) {
    return loop.run(Channel::connect(loop.executor(), Channel::Options{std::move(host), port, std::move(tls), test_tuning(),
                                                                        timeout, 4 * 1024 * 1024, nullptr}));
}

// Calls all 60 RPCs through their stubs and checks what the server recorded.
void call_every_rpc(TestLoop& loop, GrpcPeer& peer, Channel& ch) {
    std::vector<std::pair<std::string, std::string>> expected;  // path, body
#define CALL_ONE(snake, Camel)                                                                            \
    {                                                                                                     \
        auto req = request_for<orva::proto::Camel##Request>(#snake);                                      \
        expected.emplace_back(std::string(orva::beta_quenlark::kPath##Camel), encoded_b64(req));           \
        auto r = loop.run([](Channel& c, orva::proto::Camel##Request q)                                   \
                              -> asio::awaitable<std::expected<int, ChannelError>> {                      \
            auto s = co_await orva::beta_quenlark::get_##snake(c, std::move(q));                         \
            if (!s) co_return std::unexpected(std::move(s.error()));                                      \
            co_return co_await drain(*s);                                                                 \
        }(ch, std::move(req)));                                                                           \
        ASSERT_TRUE(r.has_value()) << #snake << ": " << r.error().display();                              \
        EXPECT_EQ(*r, 0) << #snake;                                                                       \
    }
    CORVEXA_FOR_EACH_ENDPOINT(CALL_ONE)
#undef CALL_ONE
    ASSERT_EQ(expected.size(), 60u);
    const auto recorded = peer.requests();
    ASSERT_EQ(recorded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& r = recorded[i];
        EXPECT_EQ(r["path"], expected[i].first);
        EXPECT_EQ(expected[i].first, "/VaroVivarodiz.BetaQuenlark/" + r["method"].get<std::string>());
        EXPECT_EQ(r["body_b64"], expected[i].second) << expected[i].first;
        EXPECT_TRUE(r["timeout_s"].is_null()) << "no grpc-timeout without a timeout";
        std::string ua;
        for (const auto& kv : r["metadata"]) {
            EXPECT_NE(kv[0], "grpc-timeout");
            if (kv[0] == "user-agent") ua = kv[1].get<std::string>();
            else ADD_FAILURE() << "unexpected metadata " << kv.dump();
        }
        EXPECT_TRUE(ua.starts_with("corvexa-grpc/" CORVEXA_VERSION " ")) << ua;
    }
    EXPECT_EQ(ch.in_flight(), 0u);
}

}  // namespace

TEST(GrpcPeer, EveryRpcReachesTheServerOverH2c) {
    TestLoop loop;
    GrpcPeer peer(false);
    auto ch = open(loop, "127.0.0.1", peer.port(), nullptr);
    ASSERT_TRUE(ch) << ch.error().display();
    EXPECT_EQ(ch->endpoint().uri, fmt::format("http://127.0.0.1:{}", peer.port()));
    call_every_rpc(loop, peer, *ch);
}

TEST(GrpcPeer, EveryRpcReachesTheServerOverTls) {
    TestLoop loop;
    GrpcPeer peer(true);
    auto ch = open(loop, "localhost", peer.port(), test_tls());
    ASSERT_TRUE(ch) << ch.error().display();
    EXPECT_EQ(ch->endpoint().authority, fmt::format("localhost:{}", peer.port()));
    call_every_rpc(loop, peer, *ch);
}

TEST(GrpcPeer, TlsChecksTheCertificate) {
    TestLoop loop;
    GrpcPeer good(true), wrong(true, "wrong-host");
    // An address literal is checked against the certificate's IP entries.
    auto by_ip = open(loop, "127.0.0.1", good.port(), test_tls());
    EXPECT_TRUE(by_ip) << by_ip.error().display();
    // A certificate for another name is refused.
    auto mismatch = open(loop, "localhost", wrong.port(), test_tls());
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().display().find("hostname mismatch"), std::string::npos) << mismatch.error().display();
    const auto* tls = std::get_if<ChannelError::TlsHandshake>(&mismatch.error().v);
    ASSERT_NE(tls, nullptr) << mismatch.error().display();
    EXPECT_TRUE(mismatch.error().display().starts_with("tls handshake to localhost: ")) << mismatch.error().display();
    // Without the test authority only the public roots are trusted.
    auto untrusted = open(loop, "localhost", good.port(), *grpc::build_tls_config());
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(std::holds_alternative<ChannelError::TlsHandshake>(untrusted.error().v)) << untrusted.error().display();
    // A host that is no server name is refused before the handshake.
    auto bad_name = open(loop, "local_host!", good.port(), test_tls());
    ASSERT_FALSE(bad_name);
    EXPECT_TRUE(std::holds_alternative<ChannelError::TcpConnect>(bad_name.error().v)) << bad_name.error().display();
}

TEST(GrpcPeer, StatusesMessagesAndRetryHints) {
    TestLoop loop;
    GrpcPeer peer(false);
    auto ch = open(loop, "127.0.0.1", peer.port(), nullptr);
    ASSERT_TRUE(ch);
    std::vector<std::uint8_t> enc = {0x0a, 3, 1, 2, 3, 0x18, 3};  // fields 1 and 3 of ResponseData
    peer.scenario(Json{{"GetStockHistoryEod", {{{"chunks", {base64(enc)}}, {"chunk_count", 3}, {"code", 0}}}},
                       {"GetStockHistoryOhlc",
                        {{{"chunks", {base64(enc)}}, {"chunk_count", 2}, {"code", 8}, {"message", "slow down: 100%"},
                          {"retry_after_ms", 2500}, {"http_status_code", 429}}}},
                       {"GetStockHistoryTrade", {{{"code", 14}, {"message", "unavailable"}, {"trailers_only", true}}}}});
    auto run = [&](auto stub) {
        using Got = std::pair<std::vector<std::vector<std::uint8_t>>, std::optional<ChannelError>>;
        return loop.run([](auto call, Channel& c) -> asio::awaitable<Got> {
            std::vector<std::vector<std::uint8_t>> got;
            auto s = co_await call(c);
            if (!s) co_return std::pair{got, std::optional<ChannelError>(std::move(s.error()))};
            while (auto item = co_await s->next()) {
                if (!*item) {
                    auto e = std::move(item->error());
                    EXPECT_FALSE(co_await s->next()) << "nothing after an error";
                    co_return std::pair{got, std::optional<ChannelError>(std::move(e))};
                }
                std::vector<std::uint8_t> bytes;
                for (const auto& piece : (*item)->pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
                got.push_back(std::move(bytes));
            }
            EXPECT_FALSE(co_await s->next());
            co_return std::pair{got, std::optional<ChannelError>()};
        }(stub, *ch));
    };
    auto ok = run([](Channel& c) { return orva::beta_quenlark::get_stock_history_eod(c, {}); });
    EXPECT_FALSE(ok.second);
    ASSERT_EQ(ok.first.size(), 3u);
    EXPECT_EQ(ok.first[0], enc);  // each message's bytes as sent, unparsed

    auto hinted = run([](Channel& c) { return orva::beta_quenlark::get_stock_history_ohlc(c, {}); });
    EXPECT_EQ(hinted.first.size(), 2u);  // the messages before the status
    ASSERT_TRUE(hinted.second);
    const auto* rpc = std::get_if<ChannelError::Rpc>(&hinted.second->v);
    ASSERT_NE(rpc, nullptr) << hinted.second->display();
    EXPECT_EQ(rpc->status.code, 8u);
    EXPECT_EQ(rpc->status.message, "slow down: 100%");
    EXPECT_EQ(rpc->status.retry_after, Duration::from_millis(2500));
    EXPECT_EQ(rpc->status.http_status_code, 429);
    EXPECT_EQ(hinted.second->display(), "rpc failed: grpc-status=8: slow down: 100%");

    auto refused = run([](Channel& c) { return orva::beta_quenlark::get_stock_history_trade(c, {}); });
    ASSERT_TRUE(refused.second);  // a trailers-only status fails the call itself
    EXPECT_EQ(refused.second->display(), "rpc failed: grpc-status=14: unavailable");
    EXPECT_EQ(ch->in_flight(), 0u);
}

// Messages share the buffers the connection reads into. Every message is kept until the
// stream has ended, so a buffer written again while a message still points into it, or a
// piece cut at the wrong place, shows as wrong bytes. With windows of 64 KiB the kept
// buffers soon outgrow the connection window and later DATA is copied instead, and a
// message larger than the stream window must still arrive (not stall until the deadline).
TEST(GrpcPeer, MessagesKeptWhileTheStreamGoesOnStayIntact) {
    const std::vector<std::size_t> sizes = {0, 1, 7, 1000, 16379, 16384, 16385, 40000, 65000, 300000};
    std::vector<std::vector<std::uint8_t>> chunks;
    Json encoded = Json::array();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<std::uint8_t> c(sizes[i]);
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<std::uint8_t>(k * 31 + i * 7 + k / 251);
        encoded.push_back(base64(c));
        chunks.push_back(std::move(c));
    }
    const int count = 5 * static_cast<int>(sizes.size());
    struct Case {
        const char* name;
        bool tls;
        std::uint32_t window;
    };
    for (const Case& c : {Case{"h2c", false, grpc::ChannelTuning{}.connection_window}, Case{"tls", true, grpc::ChannelTuning{}.connection_window},
                          Case{"h2c, 64 KiB windows", false, 64 * 1024}, Case{"tls, 64 KiB windows", true, 64 * 1024}}) {
        SCOPED_TRACE(c.name);
        TestLoop loop;
        GrpcPeer peer(c.tls);
        peer.scenario(Json{{"GetStockHistoryEod", {{{"chunks", encoded}, {"chunk_count", count}}}}});
        grpc::ChannelTuning tuning = test_tuning();
        tuning.stream_window = tuning.connection_window = c.window;
        auto ch = loop.run(Channel::connect(loop.executor(), Channel::Options{"127.0.0.1", peer.port(),
                                                                              c.tls ? test_tls() : nullptr, tuning,
                                                                              Duration::from_secs(5), 4 * 1024 * 1024,
                                                                              nullptr}));
        ASSERT_TRUE(ch) << ch.error().display();
        auto kept = loop.run([](Channel& ch) -> asio::awaitable<std::expected<std::vector<grpc::Message>, ChannelError>> {
            std::vector<grpc::Message> got;
            auto s = co_await ch.server_streaming(orva::proto::StockHistoryEodRequest{},
                                                  orva::beta_quenlark::kPathStockHistoryEod, Duration::from_secs(20));
            if (!s) co_return std::unexpected(std::move(s.error()));
            while (auto item = co_await s->next()) {
                if (!*item) co_return std::unexpected(std::move(item->error()));
                got.push_back(std::move(**item));
            }
            co_return got;
        }(*ch));
        ASSERT_TRUE(kept) << kept.error().display();
        ASSERT_EQ(kept->size(), static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < kept->size(); ++i) {
            std::vector<std::uint8_t> bytes;
            for (const auto& piece : (*kept)[i].pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
            EXPECT_EQ(bytes, chunks[i % chunks.size()]) << "message " << i;
        }
    }
}

TEST(GrpcPeer, InFlightCountsFollowCallsStreamsAndDrops) {
    TestLoop loop;
    GrpcPeer peer(false);
    auto ch = open(loop, "127.0.0.1", peer.port(), nullptr);
    ASSERT_TRUE(ch);
    std::vector<std::uint8_t> enc = {0x18, 1};
    peer.scenario(Json{{"GetStockHistoryEod", {{{"chunks", {base64(enc)}}, {"chunk_count", 2}, {"hold_after", 1}}}},
                       {"GetStockHistoryTrade", {{{"code", 3}, {"message", "bad"}}}},
                       {"GetStockHistoryQuote", {{{"delay_ms_before", 60000}}}}});
    auto pool = grpc::ChannelPool::from_channels({*ch});
    loop.run([](grpc::ChannelPool& pool, Channel& ch) -> asio::awaitable<void> {
        {
            auto lease = pool.next();
            EXPECT_EQ(ch.in_flight(), 1u);
            auto s = co_await orva::beta_quenlark::get_stock_history_eod(lease.channel, {});
            EXPECT_TRUE(s);
            EXPECT_EQ(ch.in_flight(), 2u);  // the lease and the open stream
            auto first = co_await s->next();
            EXPECT_TRUE(first && *first);
            // Dropped half-read while the server holds the stream open.
        }
        EXPECT_EQ(ch.in_flight(), 0u);
        {
            auto lease = pool.next();
            auto s = co_await orva::beta_quenlark::get_stock_history_trade(lease.channel, {});
            EXPECT_TRUE(s);
            auto end = co_await drain(*s);
            EXPECT_FALSE(end);
            EXPECT_EQ(ch.in_flight(), 2u);  // reading to the end keeps the claim
        }
        EXPECT_EQ(ch.in_flight(), 0u);
    }(pool, *ch));
    // A call dropped while it waits for the head: cancel it from outside.
    {
        asio::cancellation_signal cancel;
        // The coroutine gets the pool as an argument: its frame outlives this statement,
        // a lambda's captures would not.
        auto waits_for_head = [](grpc::ChannelPool& p) -> asio::awaitable<void> {
            auto lease = p.next();
            auto s = co_await orva::beta_quenlark::get_stock_history_quote(lease.channel, {});
            ADD_FAILURE() << "the call should have been cancelled";
        };
        auto fut = asio::co_spawn(asio::make_strand(loop.executor()), waits_for_head(pool),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        // The lease and the open call, which the server has seen (its third) and holds.
        EXPECT_TRUE(util::testing::eventually([&] { return ch->in_flight() == 2u && peer.state()["calls"] == 3; }))
            << ch->in_flight();
        asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
        EXPECT_THROW(fut.get(), std::system_error);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
    // The server saw both abandoned calls cancelled.
    EXPECT_TRUE(util::testing::eventually([&] { return peer.state()["open_calls"] == 0; }));
}
