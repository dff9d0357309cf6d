// Spawned tasks: joining, aborting, failures, and what dropping a handle does.
#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "async_test_support.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/semaphore.hpp"
#include "corvexa/util/sleep.hpp"

namespace corvexa::util {
namespace {

using testing::eventually;

using testing::hold_until;

class Tasks : public testing::RuntimeTest {};

TEST_F(Tasks, JoinGivesTheTasksOwnResult) {
    auto ok = start([]() -> Task<int> { co_return 41; }());
    auto failed = start([]() -> Task<int> { co_return fail(Error::timeout(9)); }());

    auto joined = run([](JoinHandle<int> a, JoinHandle<int> b) -> Task<int> {
        auto ra = co_await a.join();
        auto rb = co_await b.join();
        if (!ra || !*ra || !rb || *rb) co_return fail(Error::timeout(0));
        co_return **ra + static_cast<int>(rb->error().get_if<Error::Timeout>()->duration_ms);
    }(std::move(ok), std::move(failed)));
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 50);
}

TEST_F(Tasks, AbortCancelsARunningTaskAndReleasesItsGuards) {
    Semaphore held(1), gate(0);
    std::atomic<bool> done{false};
    auto task = start(hold_until(&held, &gate, &done));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    EXPECT_FALSE(task.is_finished());

    task.abort();
    auto out = task.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_FALSE(done);
    EXPECT_EQ(held.available(), 1u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(Tasks, AbortAfterTheEndKeepsTheOutput) {
    auto task = start([]() -> Task<int> { co_return 3; }());
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    task.abort();
    auto out = task.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(**out, 3);
}

TEST_F(Tasks, EscapedExceptionIsAFailedJoin) {
    auto task = start([]() -> Task<int> {
        co_await sleep_for(Duration::zero());
        throw std::runtime_error("boom");
    }());
    auto out = task.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, JoinError::Kind::Failed);
    EXPECT_NE(out.error().text.find("boom"), std::string::npos) << out.error().text;
}

// Whatever ends a task by an exception reaches its call as an Error naming it: a refused
// allocation as OutOfMemory (Python's MemoryError), anything else as Internal.
TEST_F(Tasks, AnEscapedExceptionBecomesTheCallsError) {
    struct Case {
        std::function<void()> raise;
        JoinError::Kind kind;
        bool out_of_memory;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, JoinError::Kind::OutOfMemory, true,
         "task failed: could not allocate memory (std::bad_alloc)"},
        {[] { throw std::runtime_error("boom"); }, JoinError::Kind::Failed, false, "task failed: boom"},
        {[] { throw 7; },  // NOLINT(bugprone-std-exception-baseclass): what a task may throw that is no exception
         JoinError::Kind::Failed, false, "task failed with an unknown exception"},
    };
    for (const Case& c : cases) {
        auto task = start([](std::function<void()> raise) -> Task<int> {
            co_await sleep_for(Duration::zero());
            raise();
            co_return 0;
        }(c.raise));
        auto out = task.wait();
        ASSERT_FALSE(out.has_value()) << c.text;
        EXPECT_EQ(out.error().kind, c.kind) << c.text;
        const Error e = to_error(out.error());
        EXPECT_EQ(e.is<Error::OutOfMemory>(), c.out_of_memory) << c.text;
        EXPECT_EQ(e.is<Error::Internal>(), !c.out_of_memory) << c.text;
        EXPECT_EQ(e.display(), c.text);
    }
    EXPECT_TRUE(is_cancelled(to_error(JoinError{JoinError::Kind::Cancelled, "task was cancelled"})));
}

TEST_F(Tasks, DroppingAHandleLetsTheTaskRunOn) {
    Semaphore held(1), gate(1);
    auto closed = gate.try_acquire();
    std::atomic<bool> done{false};
    {
        auto task = start(hold_until(&held, &gate, &done));
        ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    }
    EXPECT_FALSE(done);
    closed.reset();  // opens the gate
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(eventually([&] { return held.available() == 1; }));
}

TEST_F(Tasks, AbortOnDropCancelsTheTask) {
    Semaphore held(1), gate(0);
    std::atomic<bool> done{false};
    {
        AbortOnDrop<int> guard(start(hold_until(&held, &gate, &done)));
        ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return held.available() == 1; }));
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_FALSE(done);
}

TEST_F(Tasks, CancelledJoinLeavesTheTaskRunning) {
    Semaphore held(1), gate(0);
    std::atomic<bool> done{false};
    auto worker = std::make_shared<JoinHandle<int>>(start(hold_until(&held, &gate, &done)));
    auto joiner = start([](std::shared_ptr<JoinHandle<int>> w) -> Task<int> {
        auto r = co_await w->join();
        if (!r) co_return fail(cancelled_error());
        co_return std::move(*r);
    }(worker));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    joiner.abort();
    EXPECT_TRUE(joiner.wait().error().is_cancelled());
    EXPECT_FALSE(worker->is_finished());
    EXPECT_EQ(gate.waiting(), 1u);
    worker->abort();
    EXPECT_TRUE(worker->wait().error().is_cancelled());
}

}  // namespace
}  // namespace corvexa::util
