// The buffered and streamed retry loops over a scripted session and scripted attempts.
#include <gtest/gtest.h>

#include <deque>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/orva/retry/loops.hpp"
#include "util/async_test_support.hpp"

namespace corvexa::orva::retry {
namespace {

struct Snap {
    std::string uuid;
    std::uint64_t generation;
};

// A session whose refresh moves to a new generation; attempts answer from a script and
// record the session they ran under.
struct Script {
    Snap current{"uuid-1", 1};
    int refreshes = 0;
    std::deque<Result<int>> answers;
    std::vector<std::string> seen;
    bool delivered = false;
    bool deliver_before_failing = false;
};

// The scripted answer of the next attempt, noting the session it ran under.
Result<int> next_answer(Script* s, const Snap& snap) {
    s->seen.push_back(snap.uuid);
    Result<int> r = std::move(s->answers.front());
    s->answers.pop_front();
    return r;
}

struct Loops : util::testing::RuntimeTest {
    config::RetryPolicy policy() {
        config::RetryPolicy p;
        p.jitter = false;
        p.initial_delay = Duration::from_millis(1);
        return p;
    }

    // The loops' callables hand their state to coroutines as arguments, so no coroutine
    // frame refers back to a lambda's captures.
    static asio::awaitable<Snap> current(Script* s) { co_return s->current; }
    static util::Task<void> refresh_after(Script* s, const Snap& used) {
        if (used.generation == s->current.generation) {
            ++s->refreshes;
            s->current = {"uuid-" + std::to_string(s->current.generation + 1), s->current.generation + 1};
        }
        co_return Result<void>{};
    }
    static util::Task<int> answer(Script* s, const Snap& snap) { co_return next_answer(s, snap); }
    static util::Task<void> answer_streaming(Script* s, const Snap& snap) {
        Result<int> r = next_answer(s, snap);
        if (s->deliver_before_failing) s->delivered = true;
        if (!r) co_return fail(std::move(r.error()));
        co_return Result<void>{};
    }

    static auto session(Script* s) {
        auto snapshot = [s] { return current(s); };
        auto refresh = [s](const Snap& used) { return refresh_after(s, used); };
        return std::pair{snapshot, refresh};
    }

    static util::Task<int> unary(Script* s, config::RetryPolicy p, std::string endpoint) {
        auto [snapshot, refresh] = session(s);
        auto attempt = [s](const Snap& snap) { return answer(s, snap); };
        auto loop = run_unary_retry_loop<int>(snapshot, refresh, p, endpoint, attempt);
        co_return co_await std::move(loop);
    }

    static util::Task<void> streaming(Script* s, config::RetryPolicy p, std::string endpoint) {
        auto [snapshot, refresh] = session(s);
        auto attempt = [s](const Snap& snap) { return answer_streaming(s, snap); };
        auto loop = run_streaming_retry_loop(snapshot, refresh, p, endpoint, s->delivered, attempt);
        co_return co_await std::move(loop);
    }
};

Error status(GrpcStatusKind k, std::string message = "") { return Error::Grpc{k, std::move(message), std::nullopt, std::nullopt}; }

std::uint64_t retries(const std::string& ep) { return metrics::counter_value("corvexa.grpc.retries", {{"endpoint", ep}}); }

TEST_F(Loops, UnaryRetriesTransientThenSucceeds) {
    Script s;
    s.answers = {fail(status(GrpcStatusKind::Unavailable)), 42};
    const auto before = retries("loop_transient");
    auto out = run(unary(&s, policy(), "loop_transient"));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 42);
    EXPECT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(retries("loop_transient"), before + 1);
}

TEST_F(Loops, UnaryCapEndsWithTheLastError) {
    Script s;
    for (int i = 1; i <= 3; ++i) s.answers.push_back(fail(status(GrpcStatusKind::ResourceExhausted, std::to_string(i))));
    auto p = policy();
    p.max_attempts = 3;
    const auto before = retries("loop_cap");
    auto out = run(unary(&s, p, "loop_cap"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().get_if<Error::Grpc>()->message, "3");
    EXPECT_EQ(retries("loop_cap"), before + 2);
}

TEST_F(Loops, UnaryRefreshesOnceAndRetriesAtOncePastTheCap) {
    Script s;
    s.answers = {fail(status(GrpcStatusKind::Unauthenticated)), 7};
    auto p = policy();
    p.max_attempts = 1;
    auto out = run(unary(&s, p, "loop_refresh"));
    ASSERT_TRUE(out);
    EXPECT_EQ(s.seen, (std::vector<std::string>{"uuid-1", "uuid-2"}));
    EXPECT_EQ(retries("loop_refresh"), 0u);

    Script twice;
    twice.answers = {fail(status(GrpcStatusKind::Unauthenticated, "first")),
                     fail(status(GrpcStatusKind::Unauthenticated, "second"))};
    auto again = run(unary(&twice, policy(), "loop_refresh_twice"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().get_if<Error::Grpc>()->message, "second");
    EXPECT_EQ(twice.refreshes, 1);
}

TEST_F(Loops, UnaryTerminalAndSpentEnvelopeStopAtOnce) {
    Script s;
    s.answers = {fail(status(GrpcStatusKind::NotFound))};
    EXPECT_FALSE(run(unary(&s, policy(), "loop_terminal")));
    EXPECT_EQ(s.seen.size(), 1u);

    Script slow;
    slow.answers = {fail(status(GrpcStatusKind::Unavailable))};
    auto p = policy();
    p.max_elapsed = Duration::from_nanos(1);
    EXPECT_FALSE(run(unary(&slow, p, "loop_envelope")));
    EXPECT_EQ(slow.seen.size(), 1u);
    EXPECT_EQ(retries("loop_envelope"), 0u);
}

TEST_F(Loops, StreamingNeverRetriesAfterDelivery) {
    Script s;
    s.deliver_before_failing = true;
    s.answers = {fail(status(GrpcStatusKind::Unavailable)), 1};
    EXPECT_FALSE(run(streaming(&s, policy(), "stream_delivered")));
    EXPECT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(retries("stream_delivered"), 0u);
}

TEST_F(Loops, StreamingRestartsFromChunkZeroAfterARefresh) {
    Script s;
    s.answers = {fail(status(GrpcStatusKind::Unauthenticated)), 1};
    log::Capture cap;
    ASSERT_TRUE(run(streaming(&s, policy(), "stream_refresh")));
    EXPECT_EQ(s.seen, (std::vector<std::string>{"uuid-1", "uuid-2"}));
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "session refresh during stream — restarting from chunk zero");
    EXPECT_EQ(events[0].field_text("attempt"), "1");

    Script after_rows;
    after_rows.deliver_before_failing = true;
    after_rows.answers = {fail(status(GrpcStatusKind::Unauthenticated)), 1};
    log::Capture quiet;
    EXPECT_FALSE(run(streaming(&after_rows, policy(), "stream_refresh_late")));
    EXPECT_EQ(after_rows.refreshes, 1);
    EXPECT_EQ(quiet.count(log::Level::Warn, "corvexa::orva::macros"), 0u);
}

}  // namespace
}  // namespace corvexa::orva::retry
