// Retry decisions of historical requests: the verdict for each failure, the session
// refresh once per request, the wait before a retry and what a loop does next.
#include <gtest/gtest.h>

#include <atomic>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/orva/retry/classify.hpp"
#include "corvexa/orva/retry/steps.hpp"
#include "corvexa/orva/retry/wait.hpp"
#include "util/async_test_support.hpp"

namespace corvexa::orva::retry {
namespace {

Error grpc(GrpcStatusKind k, std::optional<Duration> hint = std::nullopt) {
    return Error::Grpc{k, "status " + std::to_string(static_cast<int>(k)), hint, std::nullopt};
}
Error transport(TransportErrorKind k) { return Error::Transport{k, "transport"}; }

TEST(RetryVerdict, ByFailure) {
    using G = GrpcStatusKind;
    using T = TransportErrorKind;
    struct Case {
        std::string label;
        Error error;
        bool refreshed;
        Verdict want;
    };
    const std::vector<Case> cases = {
        {"deadline exceeded", grpc(G::DeadlineExceeded), false, Verdict::Retry},
        {"resource exhausted", grpc(G::ResourceExhausted), true, Verdict::Retry},
        {"unavailable", grpc(G::Unavailable), false, Verdict::Retry},
        {"stream refused", transport(T::H2StreamRefused), false, Verdict::Retry},
        {"connection closed", transport(T::ConnectionClosed), false, Verdict::Retry},
        {"first unauthenticated", grpc(G::Unauthenticated), false, Verdict::Refresh},
        {"second unauthenticated", grpc(G::Unauthenticated), true, Verdict::Terminal},
        {"not found", grpc(G::NotFound), false, Verdict::Terminal},
        {"permission denied", grpc(G::PermissionDenied), false, Verdict::Terminal},
        {"invalid argument", grpc(G::InvalidArgument), false, Verdict::Terminal},
        {"internal", grpc(G::Internal), false, Verdict::Terminal},
        {"tcp", transport(T::Tcp), false, Verdict::Terminal},
        {"tls", transport(T::Tls), false, Verdict::Terminal},
        {"handshake", transport(T::H2Handshake), false, Verdict::Terminal},
        {"stream reset", transport(T::H2Stream), false, Verdict::Terminal},
        {"call deadline", Error::timeout(1500), false, Verdict::Terminal},
        {"decode", Error::decode_codec("bad chunk"), false, Verdict::Terminal},
        {"auth", Error::auth(AuthErrorKind::ServerError, "x"), false, Verdict::Terminal},
        {"cancelled", util::cancelled_error(), false, Verdict::Stop},
    };
    for (const Case& c : cases) EXPECT_EQ(judge_failure(c.error, c.refreshed), c.want) << c.label;
}

TEST(RetryVerdict, CountsRetryAndTerminalOnly) {
    const std::string ep = "verdict_count_endpoint";
    const metrics::Labels labels{{"endpoint", ep}};
    auto errors = [&] { return metrics::counter_value("corvexa.grpc.errors", labels); };
    const auto before = errors();
    classify_failure(grpc(GrpcStatusKind::Unavailable), false, ep);
    classify_failure(grpc(GrpcStatusKind::NotFound), false, ep);
    classify_failure(grpc(GrpcStatusKind::Unauthenticated), true, ep);
    EXPECT_EQ(errors(), before + 3);
    classify_failure(grpc(GrpcStatusKind::Unauthenticated), false, ep);
    classify_failure(util::cancelled_error(), false, ep);
    EXPECT_EQ(errors(), before + 3);
}

// A session whose refresh succeeds or fails, counting the calls.
struct FakeRefresh {
    std::optional<Error> failure;
    int calls = 0;
    util::Task<void> operator()() {
        ++calls;
        if (failure) co_return fail(*failure);
        co_return Result<void>{};
    }
};

// Outcome as text: "done:V", "retry:<display>", "refreshed:...", "terminal:...".
template <class T>
std::string text_of(const AttemptOutcome<T>& o) {
    if (auto* d = std::get_if<typename AttemptOutcome<T>::Done>(&o.v)) return "done:" + std::to_string(d->value);
    if (auto* r = std::get_if<typename AttemptOutcome<T>::Retry>(&o.v)) return "retry:" + r->error.display();
    return "terminal:" + std::get<typename AttemptOutcome<T>::Terminal>(o.v).error.display();
}
std::string text_of(const StreamAttemptOutcome& o) {
    using O = StreamAttemptOutcome;
    if (std::holds_alternative<O::Done>(o.v)) return "done";
    if (auto* r = std::get_if<O::Refreshed>(&o.v)) return "refreshed:" + r->error.display();
    if (auto* r = std::get_if<O::Retry>(&o.v)) return "retry:" + r->error.display();
    return "terminal:" + std::get<O::Terminal>(o.v).error.display();
}

class ClassifyAttempt : public util::testing::RuntimeTest {
protected:
    static util::Task<std::string> unary(Result<int> result, FakeRefresh* refresh, bool* refreshed) {
        auto judging = classify_attempt<int>(std::move(result), *refresh, *refreshed, "classify_unary");
        AttemptOutcome<int> out = co_await std::move(judging);
        co_return text_of(out);
    }
    static util::Task<std::string> streaming(VoidResult result, FakeRefresh* refresh, bool* refreshed) {
        auto judging = classify_streaming_attempt(std::move(result), *refresh, *refreshed, "classify_stream");
        StreamAttemptOutcome out = co_await std::move(judging);
        co_return text_of(out);
    }
};

TEST_F(ClassifyAttempt, RefreshOncePerRequest) {
    const metrics::Labels labels{{"endpoint", "classify_unary"}};
    const auto errors_before = metrics::counter_value("corvexa.grpc.errors", labels);
    const Error unauth = grpc(GrpcStatusKind::Unauthenticated);
    FakeRefresh refresh;
    bool refreshed = false;

    EXPECT_EQ(*run(unary(7, &refresh, &refreshed)), "done:7");
    EXPECT_EQ(*run(unary(fail(unauth), &refresh, &refreshed)), "retry:" + unauth.display());
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(refresh.calls, 1);
    EXPECT_EQ(metrics::counter_value("corvexa.grpc.errors", labels), errors_before);

    EXPECT_EQ(*run(unary(fail(unauth), &refresh, &refreshed)), "terminal:" + unauth.display());
    EXPECT_EQ(refresh.calls, 1);
    EXPECT_EQ(metrics::counter_value("corvexa.grpc.errors", labels), errors_before + 1);
}

TEST_F(ClassifyAttempt, FailedRefreshEndsTheRequestWithItsError) {
    const Error login_failed = Error::auth(AuthErrorKind::InvalidCredentials, "bad password");
    FakeRefresh refresh{login_failed};
    bool refreshed = false;
    EXPECT_EQ(*run(unary(fail(grpc(GrpcStatusKind::Unauthenticated)), &refresh, &refreshed)),
              "terminal:" + login_failed.display());
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(*run(streaming(fail(grpc(GrpcStatusKind::Unauthenticated)), &refresh, &refreshed)),
              "terminal:" + login_failed.display());
}

TEST_F(ClassifyAttempt, StreamingOutcomes) {
    FakeRefresh refresh;
    bool refreshed = false;
    const Error unavailable = grpc(GrpcStatusKind::Unavailable), unauth = grpc(GrpcStatusKind::Unauthenticated);
    EXPECT_EQ(*run(streaming({}, &refresh, &refreshed)), "done");
    EXPECT_EQ(*run(streaming(fail(unavailable), &refresh, &refreshed)), "retry:" + unavailable.display());
    EXPECT_EQ(*run(streaming(fail(unauth), &refresh, &refreshed)), "refreshed:" + unauth.display());
    EXPECT_EQ(*run(streaming(fail(unauth), &refresh, &refreshed)), "terminal:" + unauth.display());
    EXPECT_EQ(*run(streaming(fail(util::cancelled_error()), &refresh, &refreshed)),
              "terminal:" + util::cancelled_error().display());
    EXPECT_EQ(refresh.calls, 1);
}

TEST(RetryWait, DelayFromBaseHintAndEnvelope) {
    const Duration s = Duration::from_secs(1);
    auto ms = [](std::uint64_t n) { return Duration::from_millis(n); };
    struct Case {
        std::string label;
        Duration base;
        Error error;
        std::optional<Duration> remaining;
        Duration want;
        std::optional<Duration> raised;
    };
    const std::vector<Case> cases = {
        {"base only", ms(250), grpc(GrpcStatusKind::Unavailable), {}, ms(250), {}},
        {"hint raises", s, grpc(GrpcStatusKind::ResourceExhausted, Duration::from_secs(5)), {}, Duration::from_secs(5),
         Duration::from_secs(5)},
        {"hint capped at max_delay", ms(250), grpc(GrpcStatusKind::ResourceExhausted, Duration::from_secs(60)), {},
         Duration::from_secs(30), Duration::from_secs(30)},
        {"smaller hint ignored", s, grpc(GrpcStatusKind::Unavailable, ms(500)), {}, s, {}},
        {"equal hint ignored", s, grpc(GrpcStatusKind::Unavailable, s), {}, s, {}},
        {"no hint outside gRPC", ms(250), transport(TransportErrorKind::ConnectionClosed), {}, ms(250), {}},
        {"envelope wins over hint", s, grpc(GrpcStatusKind::Unavailable, Duration::from_secs(20)), Duration::from_secs(3),
         Duration::from_secs(3), Duration::from_secs(20)},
        {"spent envelope", s, grpc(GrpcStatusKind::Unavailable), Duration::zero(), Duration::zero(), {}},
        {"longer envelope leaves it", s, grpc(GrpcStatusKind::Unavailable), Duration::from_secs(9), s, {}},
    };
    for (const Case& c : cases) {
        const RetryDelay d = retry_delay(c.base, Duration::from_secs(30), c.error, c.remaining);
        EXPECT_EQ(d.delay, c.want) << c.label;
        EXPECT_EQ(d.raised_to_hint, c.raised) << c.label;
    }
}

TEST(RetryWait, RemainingBudget) {
    config::RetryPolicy p;
    p.max_elapsed = Duration::from_secs(10);
    const auto t0 = Clock::now();
    EXPECT_EQ(remaining_elapsed_budget(p, t0, t0 + std::chrono::seconds(4)), Duration::from_secs(6));
    EXPECT_EQ(remaining_elapsed_budget(p, t0, t0 + std::chrono::seconds(10)), Duration::zero());
    EXPECT_EQ(remaining_elapsed_budget(p, t0, t0 + std::chrono::seconds(11)), Duration::zero());
    p.max_elapsed = Duration::zero();
    EXPECT_EQ(remaining_elapsed_budget(p, t0, t0 + std::chrono::hours(1)), std::nullopt);
}

class SleepForRetry : public util::testing::RuntimeTest {};

TEST_F(SleepForRetry, CountsLogsThenWaits) {
    config::RetryPolicy p;
    p.jitter = false;
    p.initial_delay = Duration::from_millis(20);
    const std::string ep = "sleep_retry_endpoint";
    const metrics::Labels labels{{"endpoint", ep}};
    const auto retries_before = metrics::counter_value("corvexa.grpc.retries", labels);
    const Error e = grpc(GrpcStatusKind::Unavailable, Duration::from_millis(60));

    log::Capture cap;
    const auto t0 = Clock::now();
    ASSERT_TRUE(run(sleep_for_retry(p, ep, 1, e, std::nullopt)));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(60));
    EXPECT_EQ(metrics::counter_value("corvexa.grpc.retries", labels), retries_before + 1);

    auto ev = cap.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].level, log::Level::Debug);
    EXPECT_EQ(ev[0].message, "raising retry delay to server-supplied RetryInfo hint");
    EXPECT_EQ(ev[0].field_text("hint_ms"), "60");
    EXPECT_EQ(ev[1].level, log::Level::Warn);
    EXPECT_EQ(ev[1].target, "corvexa::orva::macros");
    EXPECT_EQ(ev[1].message, "transient gRPC error — retrying with backoff");
    std::vector<std::string> names;
    for (const auto& f : ev[1].fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"endpoint", "attempt", "delay_ms", "error"}));
    EXPECT_EQ(ev[1].field_text("attempt"), "1");
    EXPECT_EQ(ev[1].field_text("delay_ms"), "60");
    EXPECT_EQ(ev[1].field_text("error"), e.display());
}

TEST_F(SleepForRetry, SpentEnvelopeStillCountsButDoesNotWait) {
    config::RetryPolicy p;
    p.jitter = false;
    p.initial_delay = Duration::from_secs(3600);
    log::Capture cap;
    const auto t0 = Clock::now();
    ASSERT_TRUE(run(sleep_for_retry(p, "spent_envelope", 3, grpc(GrpcStatusKind::Unavailable), Duration::zero())));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ASSERT_EQ(cap.count(log::Level::Warn, "corvexa::orva::macros"), 1u);
    EXPECT_EQ(cap.events().back().field_text("delay_ms"), "0");
}

TEST_F(SleepForRetry, CancellationEndsTheWaitWithTheCancelledError) {
    config::RetryPolicy p;
    p.jitter = false;
    p.initial_delay = Duration::from_secs(3600);
    p.max_delay = Duration::from_secs(3600);
    const Error e = grpc(GrpcStatusKind::Unavailable);
    auto waiting = [](config::RetryPolicy policy, Error error) -> util::Task<void> {
        auto op = sleep_for_retry(policy, "cancelled_wait", 1, error, std::nullopt);
        co_return co_await std::move(op);
    };
    auto handle = start(waiting(p, e));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handle.abort();
    auto out = handle.wait();
    ASSERT_TRUE(!out || !*out);
    if (out) {
        EXPECT_TRUE(util::is_cancelled(out->error()));
    }
}

TEST(RetrySteps, WhatALoopDoesNext) {
    using N = NextStep;
    config::RetryPolicy p;
    p.max_attempts = 0;
    EXPECT_EQ(attempt_cap(p), 1u);
    p.max_elapsed = Duration::from_secs(300);
    EXPECT_FALSE(envelope_exceeded(p, Duration::from_secs(300)));
    EXPECT_TRUE(envelope_exceeded(p, Duration{300, 1}));
    p.max_elapsed = Duration::zero();
    EXPECT_FALSE(envelope_exceeded(p, Duration::max()));

    // attempt, cap, refresh retry, envelope exceeded
    EXPECT_EQ(unary_next_step(1, 3, false, false), N::WaitThenRetry);
    EXPECT_EQ(unary_next_step(3, 3, false, false), N::GiveUp);
    EXPECT_EQ(unary_next_step(1, 3, false, true), N::GiveUp);
    EXPECT_EQ(unary_next_step(1, 1, true, false), N::RetryNow);
    EXPECT_EQ(unary_next_step(1, 3, true, true), N::RetryNow);

    // attempt, cap, envelope exceeded, delivered
    EXPECT_EQ(streaming_retry_step(1, 3, false, false), N::WaitThenRetry);
    EXPECT_EQ(streaming_retry_step(3, 3, false, false), N::GiveUp);
    EXPECT_EQ(streaming_retry_step(1, 3, true, false), N::GiveUp);
    EXPECT_EQ(streaming_retry_step(1, 3, false, true), N::GiveUp);
    EXPECT_EQ(streaming_refreshed_step(false), N::RetryNow);
    EXPECT_EQ(streaming_refreshed_step(true), N::GiveUp);
}

}  // namespace
}  // namespace corvexa::orva::retry
