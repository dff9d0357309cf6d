// Buffered requests through the client's retry loop against the gRPC peer: transient
// statuses, the server's retry hint, terminal codes, the cap and the envelope, and the
// one session refresh after UNAUTHENTICATED.
#include <chrono>

#include "corvexa/observability/metrics.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

using kvbe::PriceTick;
using Query = proto::IndexHistoryPriceRequestQuery;
constexpr std::string_view kEndpoint = "index_history_price";

Query one_day() {
    Query q;
    q.symbol = "SPX";
    q.date = "20240102";
    return q;
}

class ClientRetry : public ClientTest {
protected:
    // Sharding off: each request is one stream.
    config::DirectConfig single(std::uint32_t pool = 2) const {
        auto c = config(pool);
        c.market_data.bulk_fetch = config::BulkFetchPolicy::Off;
        return c;
    }
    void answer(Json scripts) { grpc_->scenario(Json{{"GetIndexHistoryPrice", std::move(scripts)}}); }
    Result<Ticks<PriceTick>> pull() { return run(run_buffered<PriceTick>(*client_, endpoint(kEndpoint), one_day(), unstopped_options())); }
    std::size_t calls() { return grpc_->requests().size(); }
};

std::uint64_t retries() { return metrics::counter_value("corvexa.grpc.retries", {{"endpoint", std::string(kEndpoint)}}); }

TEST_F(ClientRetry, UnavailableThenSuccess) {
    connect(single());
    answer(Json::array({status_script(14, "try later"), script({chunk_b64(price_rows(10, 3))})}));
    const auto before = retries();
    auto out = pull();
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->rows.size(), 3u);
    EXPECT_EQ(out->rows[2].ms_of_day, 12);
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(retries(), before + 1);
    EXPECT_TRUE(all_released());
}

TEST_F(ClientRetry, AStreamBrokenMidwayRestartsAndKeepsOnlyTheLastAttemptsRows) {
    connect(single());
    const proto::DataTable headers_only = test::table({"ms_of_day", "price", "date"}, {});
    const std::vector<std::vector<std::string>> broken_attempts{
        {chunk_b64(headers_only)},                                  // before any row
        {chunk_b64(price_rows(10, 3)), chunk_b64(price_rows(13, 2))},  // after rows
    };
    for (const auto& first : broken_attempts) {
        SCOPED_TRACE(first.size());
        const std::size_t before = calls();
        answer(Json::array({script(first, 14, "connection reset"),
                            script({chunk_b64(price_rows(100, 2)), chunk_b64(price_rows(102, 1))})}));
        auto out = pull();
        ASSERT_TRUE(out) << out.error().display();
        ASSERT_EQ(out->rows.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out->rows[i].ms_of_day, 100 + i);
        EXPECT_EQ(calls(), before + 2);
    }
    EXPECT_TRUE(all_released());
}

TEST_F(ClientRetry, ResourceExhaustedWaitsAtLeastTheServersHint) {
    auto c = single();
    c.retry.max_delay = Duration::from_secs(5);
    connect(c);
    Json exhausted = status_script(8, "slow down");
    exhausted["retry_after_ms"] = 400;
    answer(Json::array({exhausted, script({chunk_b64(price_rows(1, 1))})}));
    const auto start = std::chrono::steady_clock::now();
    auto out = pull();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_EQ(calls(), 2u);
}

TEST_F(ClientRetry, NonRetryableCodesFailAtOnce) {
    connect(single());
    for (const auto& [code, kind] : {std::pair{5, GrpcStatusKind::NotFound}, std::pair{7, GrpcStatusKind::PermissionDenied},
                                     std::pair{3, GrpcStatusKind::InvalidArgument}, std::pair{13, GrpcStatusKind::Internal}}) {
        const auto before = calls();
        answer(Json::array({status_script(code, "no"), script({chunk_b64(price_rows(1, 1))})}));
        auto out = pull();
        ASSERT_FALSE(out) << code;
        const auto* g = out.error().get_if<Error::Grpc>();
        ASSERT_NE(g, nullptr) << out.error().display();
        EXPECT_EQ(g->kind, kind);
        EXPECT_EQ(g->message, "no");
        EXPECT_EQ(calls(), before + 1) << "code " << code << " is not retried";
    }
    EXPECT_TRUE(all_released());
}

TEST_F(ClientRetry, AttemptCapAndEnvelopeEndARetryStorm) {
    auto capped = single();
    capped.retry.max_attempts = 3;
    connect(capped);
    answer(Json::array({status_script(14, "down")}));
    auto out = pull();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().get_if<Error::Grpc>()->kind, GrpcStatusKind::Unavailable);
    EXPECT_EQ(calls(), 3u);

    client_.reset();
    auto enveloped = single();
    enveloped.retry.max_attempts = 1000;
    enveloped.retry.initial_delay = Duration::from_millis(40);
    enveloped.retry.max_delay = Duration::from_millis(40);
    enveloped.retry.max_elapsed = Duration::from_millis(200);
    connect(enveloped);
    const auto before = calls();
    const auto start = std::chrono::steady_clock::now();
    out = pull();
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().get_if<Error::Grpc>()->kind, GrpcStatusKind::Unavailable);
    EXPECT_LT(spent, std::chrono::seconds(2));
    EXPECT_LE(calls() - before, 7u) << "200 ms of 40 ms waits allow about six attempts";
    EXPECT_TRUE(all_released());
}

TEST_F(ClientRetry, UnauthenticatedRefreshesOnceAndTheRequestGoesOn) {
    connect(single());
    answer(Json::array({status_script(16, "expired"), script({chunk_b64(price_rows(1, 2))})}));
    auto out = pull();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->rows.size(), 2u);
    EXPECT_EQ(login_->logins(), 2) << "the connect login and one refresh";
    const auto sessions = login_->state()["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(*run(client_->session_uuid()), sessions[1].get<std::string>()) << "the retry ran under the new session";

    // A second UNAUTHENTICATED in one request ends it.
    answer(Json::array({status_script(16, "expired"), status_script(16, "still expired")}));
    out = pull();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().get_if<Error::Grpc>()->message, "still expired");
    EXPECT_EQ(login_->logins(), 3);
}

TEST_F(ClientRetry, ConcurrentUnauthenticatedRequestsShareOneLogin) {
    constexpr int kRequests = 8;
    connect(single(kRequests));
    Json scripts = Json::array();
    for (int i = 0; i < kRequests; ++i) scripts.push_back(status_script(16, "expired"));
    scripts.push_back(script({chunk_b64(price_rows(1, 1))}));
    answer(scripts);
    login_->close_gate();  // every request meets UNAUTHENTICATED before the refresh login answers
    std::vector<util::JoinHandle<Ticks<PriceTick>>> pulls;
    for (int i = 0; i < kRequests; ++i) pulls.push_back(start(run_buffered<PriceTick>(*client_, endpoint(kEndpoint), one_day(), unstopped_options())));
    ASSERT_TRUE(util::testing::eventually([&] { return calls() >= kRequests && login_->held() == 1; }));
    login_->open_gate();
    for (auto& p : pulls) {
        auto out = p.wait();
        ASSERT_TRUE(out && *out) << (out ? (*out).error().display() : out.error().text);
        EXPECT_EQ((*out)->rows.size(), 1u);
    }
    EXPECT_EQ(login_->logins(), 2) << "one connect login and one coalesced refresh";
    EXPECT_EQ(calls(), 2u * kRequests);
}

}  // namespace
}  // namespace corvexa::orva::testing
