// Calls against the real gRPC server of tests/peers: every RPC path over h2c and TLS,
// certificate checks, statuses with retry hints, and the in-flight accounting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "corvexa/gen/beta_quenlark.hpp"
#include "corvexa/grpc/pool.hpp"
#include "corvexa/version.hpp"
#include "grpc_test_support.hpp"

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
    return loop.run(Channel::connect(loop.executor(), Channel::Options{std::move(host), port, std::move(tls),
                                                                        test_tuning(), timeout, 4 * 1024 * 1024}));
}

// Calls all 60 RPCs through their stubs and checks what the server recorded.
void call_every_rpc(TestLoop& loop, GrpcPeer& peer, Channel& ch) {
    std::vector<std::pair<std::string, std::string>> expected;  // path, body
#define CALL_ONE(snake, Camel)                                                                            \
    {                                                                                                     \
        auto req = request_for<orva::proto::Camel##Request>(#snake);                                      \
        expected.emplace_back(std::string(orva::beta_quenlark::kPath##Camel), encoded_b64(req));           \
        auto r = loop.run([&]() -> asio::awaitable<std::expected<int, ChannelError>> {                   \
            auto s = co_await orva::beta_quenlark::get_##snake(ch, std::move(req));                      \
            if (!s) co_return std::unexpected(std::move(s.error()));                                      \
            co_return co_await drain(*s);                                                                 \
        }());                                                                                             \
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
            if (kv[0] == "user-agent") ua = kv[1];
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
        return loop.run([&]() -> asio::awaitable<std::pair<std::vector<std::vector<std::uint8_t>>, std::optional<ChannelError>>> {
            std::vector<std::vector<std::uint8_t>> got;
            auto s = co_await stub(*ch);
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
        }());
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
    loop.run([&]() -> asio::awaitable<void> {
        {
            auto lease = pool.next();
            EXPECT_EQ(ch->in_flight(), 1u);
            auto s = co_await orva::beta_quenlark::get_stock_history_eod(lease.channel, {});
            EXPECT_TRUE(s);
            EXPECT_EQ(ch->in_flight(), 2u);  // the lease and the open stream
            auto first = co_await s->next();
            EXPECT_TRUE(first && *first);
            // Dropped half-read while the server holds the stream open.
        }
        EXPECT_EQ(ch->in_flight(), 0u);
        {
            auto lease = pool.next();
            auto s = co_await orva::beta_quenlark::get_stock_history_trade(lease.channel, {});
            EXPECT_TRUE(s);
            auto end = co_await drain(*s);
            EXPECT_FALSE(end);
            EXPECT_EQ(ch->in_flight(), 2u);  // reading to the end keeps the claim
        }
        EXPECT_EQ(ch->in_flight(), 0u);
    }());
    // A call dropped while it waits for the head: cancel it from outside.
    {
        asio::cancellation_signal cancel;
        auto fut = asio::co_spawn(asio::make_strand(loop.executor()),
                                  [&]() -> asio::awaitable<void> {
                                      auto lease = pool.next();
                                      auto s = co_await orva::beta_quenlark::get_stock_history_quote(lease.channel, {});
                                      ADD_FAILURE() << "the call should have been cancelled";
                                  }(),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(ch->in_flight(), 2u);
        asio::post(loop.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
        EXPECT_THROW(fut.get(), std::system_error);
        EXPECT_EQ(ch->in_flight(), 0u);
    }
    // The server saw both abandoned calls cancelled.
    for (int i = 0; i < 50; ++i) {
        const auto state = Json::parse(read_file(peer.dir() / "state.json"));
        if (state["open_calls"] == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Json::parse(read_file(peer.dir() / "state.json"))["open_calls"], 0);
}
