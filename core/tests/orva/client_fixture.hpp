#pragma once
// A historical client connected to the local login and gRPC peers, with helpers to
// script answers made of real DataTable chunks and to read back what the server saw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auvrel_peer.hpp"
#include "corvexa/gen/queries.hpp"
#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/orva/client/request.hpp"
#include "corvexa/orva/proto/wire.hpp"
#include "grpc/grpc_test_support.hpp"
#include "orva/decode/table_fixture.hpp"
#include "util/async_test_support.hpp"

namespace corvexa::orva::testing {

// The context and options of a pull nothing gives up on.
inline RequestContext unstopped() { return RequestContext{{}, nullptr, util::Stop::never()}; }
inline RequestOptions unstopped_options() { return RequestOptions{std::nullopt, unstopped()}; }

using Json = nlohmann::json;
using corvexa::test::GrpcPeer;
using test_support::AuvrelPeer;

inline const proto::EndpointDesc& endpoint(std::string_view name) { return *proto::find_endpoint(name); }

// One uncompressed ResponseData carrying `table`, base64 as the peer sends it.
inline std::string chunk_b64(const proto::DataTable& table) {
    const wire::Buffer payload = test::encode(table);
    wire::Buffer msg;
    wire::put_key(msg, 1, wire::WireType::LengthDelimited);
    wire::put_varint(msg, payload.size());
    msg.insert(msg.end(), payload.begin(), payload.end());
    wire::put_key(msg, 3, wire::WireType::Varint);
    wire::put_varint(msg, payload.size());
    return corvexa::test::base64(msg);
}

// PriceTick rows: ms_of_day = first, first + 1, ...; price 1.00 each; date `date`.
inline proto::DataTable price_rows(std::int64_t first, std::size_t n, std::int64_t date = 20240102) {
    return test::table_of({"ms_of_day", "price", "date"}, n, [&](std::size_t i) {
        return std::vector<proto::DataValue>{test::num(first + static_cast<std::int64_t>(i)), test::px(100, 8),
                                             test::num(date)};
    });
}

// A script answering `chunks` and then the status `code`.
inline Json script(std::vector<std::string> chunks, int code = 0, std::string message = "") {
    Json s = {{"chunks", chunks}, {"code", code}};
    if (!message.empty()) s["message"] = message;
    return s;
}

inline Json status_script(int code, std::string message = "") { return script({}, code, std::move(message)); }

class ClientTest : public util::testing::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        login_ = AuvrelPeer::start(AuvrelPeer::Scheme::Http);
        ASSERT_NE(login_, nullptr);
        grpc_ = std::make_unique<GrpcPeer>(false);
    }

    // Loopback peers, short waits, a pool of `pool` channels.
    config::DirectConfig config(std::uint32_t pool = 2) const {
        config::DirectConfig c = config::DirectConfig::production_defaults();
        c.market_data.host = "127.0.0.1";
        c.market_data.port = grpc_->port();
        c.market_data.tls = false;
        c.market_data.max_concurrent_requests = pool;
        c.auth.auvrel_url = login_->url();
        c.retry.initial_delay = Duration::from_millis(2);
        c.retry.max_delay = Duration::from_millis(50);
        c.retry.jitter = false;
        return c;
    }

    ConnectOptions options() const {
        ConnectOptions o;
        o.login.limits.retry_delay = Duration::from_millis(10);
        return o;
    }

    Result<MarketDataClient> try_connect(config::DirectConfig c) {
        return run(MarketDataClient::connect(rt_->executor(), auth::Credentials("a@b.c", "pw"), std::move(c), options()));
    }

    MarketDataClient& connect(config::DirectConfig c) {
        auto r = try_connect(std::move(c));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        client_.emplace(std::move(*r));
        return *client_;
    }

    // Nothing of the client is held: every permit free, no channel lease, no open call
    // at the server.
    bool all_released() {
        return util::testing::eventually([&] {
            for (std::size_t i = 0; i < client_->pool().size(); ++i)
                if (client_->pool().channel(i).in_flight() != 0) return false;
            return client_->request_semaphore().available() == client_->pool().size() &&
                   grpc_->state()["open_calls"] == 0;
        });
    }

    std::unique_ptr<AuvrelPeer> login_;
    std::unique_ptr<GrpcPeer> grpc_;
    std::optional<MarketDataClient> client_;
};

}  // namespace corvexa::orva::testing
