// Coalesced session refresh against the fake Auvrel server, whose gate holds logins so
// that callers can be lined up behind one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auvrel_peer.hpp"
#include "corvexa/auth/session.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "util/async_test_support.hpp"

using namespace corvexa;
using auth::SessionSnapshot;
using auth::SessionToken;
using test_support::AuvrelPeer;
using util::JoinHandle;
using util::testing::eventually;

namespace {

constexpr const char* kInitial = "11111111-2222-3333-4444-555555555555";

class Session : public util::testing::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        peer_ = AuvrelPeer::start(AuvrelPeer::Scheme::Https);
        ASSERT_NE(peer_, nullptr);
        auth::auvrel::LoginOptions o;
        o.extra_ca_pem = peer_->ca_pem();
        o.limits.retry_delay = Duration::from_millis(10);
        token_.emplace(util::SecretString(kInitial), peer_->url(), "7b3e9d02-6a1c-4f8b-b2d7-53c0e8a91f46",
                       config::MarketDataEnvironment::Prod, auth::Credentials("a@b.c", "pw"), o);
    }

    SessionSnapshot snapshot() { return *run(token_->snapshot()); }
    auth::SessionState state() { return *run(token_->state()); }

    std::vector<JoinHandle<SessionSnapshot>> refreshes(std::size_t n, const SessionSnapshot& seen) {
        std::vector<JoinHandle<SessionSnapshot>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(start(token_->refresh(seen)));
        return out;
    }

    // Lets the one held login through once the other callers queue behind it.
    void release_when_lined_up(std::size_t waiters) {
        ASSERT_TRUE(eventually([&] { return peer_->held() == 1 && token_->refresh_waiters() == waiters; }));
        peer_->open_gate();
    }

    std::unique_ptr<AuvrelPeer> peer_;
    std::optional<SessionToken> token_;
};

TEST_F(Session, ConcurrentRefreshesOfOneVersionShareOneLogin) {
    const auto seen = snapshot();
    EXPECT_EQ(seen.version, 0u);
    EXPECT_EQ(seen.session_id.view(), kInitial);
    const auto refreshes_before = metrics::counter_value("corvexa.auth.refresh");
    log::Capture capture;

    peer_->close_gate();
    auto tasks = refreshes(8, seen);
    release_when_lined_up(7);
    for (auto& t : tasks) {
        auto out = t.wait();
        ASSERT_TRUE(out.has_value() && out->has_value());
        EXPECT_EQ((*out)->version, 1u);
        EXPECT_EQ((*out)->session_id.view(), peer_->state()["sessions"][0].get<std::string>());
    }
    EXPECT_EQ(peer_->logins(), 1);
    EXPECT_EQ(metrics::counter_value("corvexa.auth.refresh"), refreshes_before + 1);
    EXPECT_EQ(state().refresh_attempts, 1u);
    ASSERT_EQ(capture.count(log::Level::Info, "corvexa::auth::session"), 1u);
    for (const auto& e : capture.events()) {
        if (e.target != "corvexa::auth::session") continue;
        EXPECT_EQ(e.message, "session refreshed after Unauthenticated");
        EXPECT_EQ(e.field_text("version"), "1");
    }
    EXPECT_EQ(run(token_->current_uuid())->view(), peer_->state()["sessions"][0].get<std::string>());
}

TEST_F(Session, OutdatedSnapshotGetsTheCurrentSessionWithoutWaiting) {
    const auto v0 = snapshot();
    ASSERT_TRUE(run(token_->refresh(v0)).has_value());
    const auto v1 = snapshot();

    // A leader holds the refresh mutex in its login; the old snapshot does not queue.
    peer_->close_gate();
    auto leader = start(token_->refresh(v1));
    ASSERT_TRUE(eventually([&] { return peer_->held() == 1; }));
    const auto current = run(token_->refresh(v0));
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->version, 1u);
    EXPECT_EQ(current->session_id.view(), v1.session_id.view());
    EXPECT_EQ(peer_->held(), 1);

    peer_->open_gate();
    auto out = leader.wait();
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ((*out)->version, 2u);
    EXPECT_EQ(peer_->logins(), 2);
}

TEST_F(Session, FailedRefreshReachesEveryWaiterOfItsGeneration) {
    struct Case {
        int status;
        AuthErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {401, AuthErrorKind::InvalidCredentials, "invalid credentials (server returned 401/404)"},
        {503, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 503)"},
    };
    std::uint64_t attempts = 0;
    for (const auto& c : cases) {
        const auto seen = snapshot();
        const auto refreshes_before = metrics::counter_value("corvexa.auth.refresh");
        peer_->reset();
        peer_->script(nlohmann::json::array({{{"status", c.status}}}));
        peer_->close_gate();
        auto tasks = refreshes(5, seen);
        release_when_lined_up(4);
        for (auto& t : tasks) {
            auto out = t.wait();
            ASSERT_TRUE(out.has_value());
            ASSERT_FALSE(out->has_value());
            const auto* e = out->error().get_if<Error::Auth>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, c.kind);
            EXPECT_EQ(e->message, c.message);
        }
        EXPECT_EQ(peer_->logins(), 1);
        auto st = state();
        EXPECT_EQ(st.version, seen.version);
        EXPECT_EQ(st.refresh_attempts, ++attempts);
        ASSERT_TRUE(st.last_failure.has_value());
        EXPECT_EQ(st.last_failure->message, c.message);
        EXPECT_EQ(metrics::counter_value("corvexa.auth.refresh"), refreshes_before);

        // A later caller with the same snapshot leads a fresh login, which succeeds.
        const auto again = run(token_->refresh(seen));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->version, seen.version + 1);
        EXPECT_EQ(peer_->logins(), 2);
        st = state();
        EXPECT_EQ(st.refresh_attempts, ++attempts);
        EXPECT_FALSE(st.last_failure.has_value());
    }
}

TEST_F(Session, CancelledLeaderChangesNothingAndReleasesBothLocks) {
    const auto seen = snapshot();
    peer_->close_gate();
    auto leader = start(token_->refresh(seen));
    ASSERT_TRUE(eventually([&] { return peer_->held() == 1; }));
    auto waiter = start(token_->refresh(seen));
    ASSERT_TRUE(eventually([&] { return token_->refresh_waiters() == 1; }));

    leader.abort();
    auto out = leader.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_cancelled());

    // The waiter leads its own login; meanwhile the session is as before.
    ASSERT_TRUE(eventually([&] { return peer_->disconnects() == 1 && peer_->logins() == 2 && peer_->held() == 1; }));
    const auto st = state();
    EXPECT_EQ(st.version, 0u);
    EXPECT_EQ(st.refresh_attempts, 0u);
    EXPECT_FALSE(st.last_failure.has_value());
    EXPECT_EQ(snapshot().session_id.view(), kInitial);

    peer_->open_gate();
    auto led = waiter.wait();
    ASSERT_TRUE(led.has_value() && led->has_value());
    EXPECT_EQ((*led)->version, 1u);
    EXPECT_EQ(state().refresh_attempts, 1u);
}

TEST(CoalescedRefreshError, RepeatsTheRecordedFailure) {
    const Error e = auth::coalesced_refresh_error(auth::RefreshFailure{AuthErrorKind::Timeout, "took too long"});
    ASSERT_TRUE(e.is<Error::Auth>());
    EXPECT_EQ(e.get_if<Error::Auth>()->kind, AuthErrorKind::Timeout);
    EXPECT_EQ(e.get_if<Error::Auth>()->message, "took too long");
    const Error none = auth::coalesced_refresh_error(std::nullopt);
    EXPECT_EQ(none.get_if<Error::Auth>()->kind, AuthErrorKind::ServerError);
    EXPECT_EQ(none.get_if<Error::Auth>()->message, "session refresh already failed for this token generation");
}

}  // namespace
