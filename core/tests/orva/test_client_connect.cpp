// Connecting the historical client against the local login and gRPC peers: pool sizing,
// the QueryInfo of every request, the channel failures and log events of connect, delivery scopes.
#include <asio/ip/tcp.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/observability/log.hpp"
#include "corvexa/version.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

TEST(PoolSize, ConfiguredCountElseTierElseFour) {
    auth::AuthResponse no_user;
    auth::AuthResponse pro;
    pro.user = auth::AuthUser{};
    pro.user->options_subscription = 3;
    struct Case {
        std::optional<std::uint32_t> configured;
        const auth::AuthResponse* login;
        std::size_t expected;
    };
    for (const Case& c : {Case{0u, &pro, 1}, Case{32u, &pro, 32}, Case{std::nullopt, &no_user, 4},
                          Case{std::nullopt, &pro, 8}}) {
        config::DirectConfig cfg;
        cfg.market_data.max_concurrent_requests = c.configured;
        EXPECT_EQ(effective_pool_size(cfg, *c.login), c.expected);
    }
}

TEST(DeliveryScopes, OnlyTheEnclosingClientsHandlersCount) {
    const DeliveryScope outside;
    const DeliveryScope a = outside.entered(1);
    const DeliveryScope a_then_b = a.entered(2);
    EXPECT_FALSE(outside.contains(1));
    EXPECT_TRUE(a.contains(1));
    EXPECT_FALSE(a.contains(2));
    EXPECT_TRUE(a_then_b.contains(1));
    EXPECT_TRUE(a_then_b.contains(2));
    EXPECT_FALSE(a.contains(2)) << "entering a scope leaves the enclosing one unchanged";
}

TEST_F(ClientTest, ConnectSizesPoolAndSemaphoreAndFillsQueryInfo) {
    auto& client = connect(config(3));
    EXPECT_EQ(client.pool().size(), 3u);
    EXPECT_EQ(client.request_semaphore().available(), 3u);
    EXPECT_EQ(login_->logins(), 1);

    const proto::QueryInfo q = client.build_query_info("");
    ASSERT_TRUE(q.auth_token);
    EXPECT_EQ(q.auth_token->session_uuid, "");
    EXPECT_EQ(q.client_properties, (std::unordered_map<std::string, std::string>{{"client", "terminal"}}));
    EXPECT_EQ(q.client_type, client.config().auth.client_type);
    EXPECT_EQ(q.client_extra, "");
    EXPECT_EQ(q.client_version, CORVEXA_VERSION);

    const auto uuid = run(client.session_uuid());
    ASSERT_TRUE(uuid);
    EXPECT_EQ(*uuid, login_->state()["sessions"][0].get<std::string>());
    const ShardDispatch d = client.shard_dispatch(unstopped());
    EXPECT_EQ(d.query_info(*uuid).auth_token->session_uuid, *uuid);
    EXPECT_EQ(d.query_info_template.auth_token->session_uuid, "");

    EXPECT_EQ(client.request_deadline(std::nullopt), Duration::from_secs(300));
    EXPECT_EQ(client.request_deadline(Duration::from_millis(1500)), Duration::from_millis(1500));
    EXPECT_EQ(client.request_deadline(Duration{}), std::nullopt);
}

TEST_F(ClientTest, ConnectLogsItsStepsWithoutSecretsOrAQuery) {
    struct Case {
        Json answer;  // null: the peer's default answer, with a user record
        std::string stock_tier;
    };
    for (const Case& c : {Case{Json(), "3"}, Case{Json{{"status", 200}, {"json", {{"sessionId", "0b9e3a52-5f0c-4c7e-9d1b-2f6a8e4c1d70"}}}}, "None"}}) {
        if (!c.answer.is_null()) login_->script(Json::array({c.answer}));
        auto cfg = config(2);
        cfg.auth.auvrel_url = login_->url() + "?key=secret";
        log::Capture capture;
        auto connected = try_connect(cfg);
        ASSERT_TRUE(connected) << connected.error().display();
        std::vector<std::pair<log::Level, std::string>> seen;
        std::map<std::string, std::string> fields;
        for (const log::Event& e : capture.events()) {
            if (e.target != "corvexa::orva::client") continue;
            seen.emplace_back(e.level, e.message);
            for (const log::Field& f : e.fields) fields[f.name] = e.field_text(f.name);
        }
        using L = log::Level;
        EXPECT_EQ(seen, (std::vector<std::pair<log::Level, std::string>>{
                            {L::Info, "authenticating with Auvrel API"},
                            {L::Trace, "Auvrel auth URL"},
                            {L::Debug, "session established (session_id redacted)"},
                            {L::Debug, "connecting to ORVA"},
                            {L::Info, "ORVA channel pool connected (2 h2 connections)"},
                            {L::Debug, "request semaphore initialized"}}));
        EXPECT_EQ(fields["stock_tier"], c.stock_tier);
        EXPECT_EQ(fields["auvrel_url"], login_->url());
        EXPECT_EQ(fields["host"], "127.0.0.1");
        EXPECT_EQ(fields["pool_size"], "2");
    }
}

TEST_F(ClientTest, InvalidConfigurationAndLoginFailuresComeBackUnchanged) {
    auto bad = config();
    bad.retry.max_attempts = 0;
    auto refused = try_connect(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("max_attempts must be at least 1"), std::string::npos);
    EXPECT_EQ(login_->logins(), 0);

    login_->script(Json::array({{{"status", 401}}}));
    auto denied = try_connect(config());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().is<Error::Auth>()) << denied.error().display();
}

TEST_F(ClientTest, ChannelFailuresNameTheChannelOrTheTimeout) {
    const test_support::RefusedPort closed;
    auto c = config(2);
    c.market_data.port = closed.port();
    auto refused = try_connect(c);
    ASSERT_FALSE(refused);
    const auto* t = refused.error().get_if<Error::Transport>();
    ASSERT_NE(t, nullptr) << refused.error().display();
    EXPECT_EQ(t->message.rfind("channel 0: ", 0), 0u) << t->message;

    // A listener that never answers the HTTP/2 handshake.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    c.market_data.port = silent.local_endpoint().port();
    c.market_data.connect_timeout_secs = 1;
    auto stalled = try_connect(c);
    ASSERT_FALSE(stalled);
    const auto* s = stalled.error().get_if<Error::Transport>();
    ASSERT_NE(s, nullptr) << stalled.error().display();
    EXPECT_EQ(s->kind, TransportErrorKind::ConnectionClosed);
    EXPECT_EQ(s->message, fmt::format("h2c connect to 127.0.0.1:{} timed out after 1s", c.market_data.port));
}

}  // namespace
}  // namespace corvexa::orva::testing
