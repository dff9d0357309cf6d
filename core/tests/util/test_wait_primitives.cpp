// FIFO service, non-waiting attempts and cancellation of the semaphore, mutex and
// reader-writer lock.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "corvexa/util/async_mutex.hpp"
#include "corvexa/util/async_rw_lock.hpp"
#include "corvexa/util/semaphore.hpp"

namespace corvexa::util {
namespace {

using testing::eventually;

// Who entered, in order; a cancelled wait is recorded as "<name>:cancelled".
struct Log {
    std::mutex mu;
    std::vector<std::string> entries;

    void add(std::string e) {
        std::lock_guard lk(mu);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mu);
        return entries;
    }
};

// Enters through `acquire`, records `name`, and leaves at once.
template <class Acquire>
Task<void> enter(Acquire acquire, std::string name, Log* log) {
    auto guard = co_await acquire();
    if (!guard) {
        if (is_cancelled(guard.error())) log->add(name + ":cancelled");
        co_return fail(guard.error());
    }
    log->add(name);
    co_return Result<void>{};
}

class WaitPrimitives : public testing::RuntimeTest {
protected:
    // Parks one task per name on `acquire` (in that order), then drops `holder` and waits for
    // them all; returns the order in which they entered.
    template <class Acquire, class Holder>
    std::vector<std::string> entry_order(Acquire acquire, std::function<std::size_t()> waiting,
                                         std::optional<Holder>& holder, const std::vector<std::string>& names) {
        Log log;
        std::vector<JoinHandle<void>> tasks;
        for (std::size_t i = 0; i < names.size(); ++i) {
            tasks.push_back(start(enter(acquire, names[i], &log)));
            EXPECT_TRUE(eventually([&] { return waiting() == i + 1; }));
        }
        EXPECT_TRUE(log.snapshot().empty());
        holder.reset();
        for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
        return log.snapshot();
    }
};

const std::vector<std::string> kNames = {"a", "b", "c", "d", "e", "f"};

TEST_F(WaitPrimitives, SemaphoreServesWaitersInArrivalOrder) {
    Semaphore sem(1);
    auto holder = sem.try_acquire();
    ASSERT_TRUE(holder);
    auto order = entry_order([&sem] { return sem.acquire(); }, [&] { return sem.waiting(); }, holder, kNames);
    EXPECT_EQ(order, kNames);
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(WaitPrimitives, MutexServesLockersInArrivalOrder) {
    AsyncMutex mu;
    auto holder = mu.try_lock();
    ASSERT_TRUE(holder);
    auto order = entry_order([&mu] { return mu.lock(); }, [&] { return mu.waiting(); }, holder, kNames);
    EXPECT_EQ(order, kNames);
    EXPECT_FALSE(mu.is_locked());
}

TEST_F(WaitPrimitives, TryAcquireCountsPermitsAndNeverJumpsTheQueue) {
    Semaphore sem(2);
    auto p1 = sem.try_acquire();
    auto p2 = sem.try_acquire();
    ASSERT_TRUE(p1 && p2);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);

    p1.reset();
    EXPECT_EQ(sem.available(), 1u);
    p1 = sem.try_acquire();
    ASSERT_TRUE(p1);

    // A released permit goes straight to the parked waiter, not to whoever asks next.
    Semaphore gate(0);
    Log log;
    auto waiter = start([](Semaphore* s, Semaphore* g, Log* l) -> Task<void> {
        auto permit = co_await s->acquire();
        if (!permit) co_return fail(permit.error());
        l->add("entered");
        auto hold = co_await g->acquire();  // keeps the permit until the gate opens
        co_return Result<void>{};
    }(&sem, &gate, &log));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    p2.reset();
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
    ASSERT_TRUE(eventually([&] { return log.snapshot().size() == 1; }));

    waiter.abort();
    EXPECT_TRUE(waiter.wait().error().is_cancelled());
    p1.reset();
    EXPECT_EQ(sem.available(), 2u);
}

TEST_F(WaitPrimitives, CancelledWaiterTakesNoPermitAndTheNextIsServed) {
    Semaphore sem(1);
    auto holder = sem.try_acquire();
    Log log;
    auto first = start(enter([&sem] { return sem.acquire(); }, "first", &log));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    auto second = start(enter([&sem] { return sem.acquire(); }, "second", &log));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));

    first.abort();
    auto out = first.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_EQ(sem.waiting(), 1u);
    EXPECT_EQ(sem.available(), 0u);

    holder.reset();
    EXPECT_TRUE(second.wait().has_value());
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"first:cancelled", "second"}));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST_F(WaitPrimitives, ReadersShareAndExcludeWriters) {
    AsyncRwLock rw;
    auto r1 = rw.try_read();
    auto r2 = rw.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(rw.try_write());
    r1.reset();
    EXPECT_FALSE(rw.try_write());
    r2.reset();
    auto w = rw.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(rw.try_read());
    EXPECT_FALSE(rw.try_write());
}

// One reader inside, then a writer and a second reader parked behind it, in that order.
struct WriterBetweenReaders {
    AsyncRwLock rw;
    std::optional<ReadGuard> reading;
    Log log;
    std::optional<JoinHandle<void>> writer, reader;
};

class RwLockQueue : public WaitPrimitives {
protected:
    void SetUp() override {
        WaitPrimitives::SetUp();
        s_.reading = s_.rw.try_read();
        ASSERT_TRUE(s_.reading);
        s_.writer.emplace(start(enter([rw = &s_.rw] { return rw->write(); }, "writer", &s_.log)));
        ASSERT_TRUE(eventually([&] { return s_.rw.waiting() == 1; }));
        EXPECT_FALSE(s_.rw.try_read());
        s_.reader.emplace(start(enter([rw = &s_.rw] { return rw->read(); }, "reader", &s_.log)));
        ASSERT_TRUE(eventually([&] { return s_.rw.waiting() == 2; }));
        EXPECT_TRUE(s_.log.snapshot().empty());
    }

    WriterBetweenReaders s_;
};

TEST_F(RwLockQueue, WaitingWriterHoldsBackLaterReaders) {
    s_.reading.reset();
    EXPECT_TRUE(s_.writer->wait().has_value());
    EXPECT_TRUE(s_.reader->wait().has_value());
    EXPECT_EQ(s_.log.snapshot(), (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(RwLockQueue, CancelledWriterReleasesTheReadersQueuedBehindIt) {
    s_.writer->abort();
    EXPECT_TRUE(s_.writer->wait().error().is_cancelled());
    // The reader joins the one still reading; nobody has to leave first.
    EXPECT_TRUE(s_.reader->wait().has_value());
    auto entries = s_.log.snapshot();
    std::sort(entries.begin(), entries.end());  // two tasks: their records may interleave
    EXPECT_EQ(entries, (std::vector<std::string>{"reader", "writer:cancelled"}));
    EXPECT_TRUE(s_.reading.has_value());
    s_.reading.reset();
    EXPECT_TRUE(s_.rw.try_write());
}

}  // namespace
}  // namespace corvexa::util
