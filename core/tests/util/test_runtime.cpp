// Building the runtime, its worker threads and the blocking pool.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "async_test_support.hpp"
#include "corvexa/config/runtime.hpp"
#include "corvexa/observability/log.hpp"
#include "support/process_memory.hpp"

namespace corvexa::util {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// A rendezvous of `n` parties that gives up after a generous wait, so a missing party
// fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(std::size_t n) : n_(n) {}
    bool arrive_and_wait() {
        std::unique_lock lk(mu_);
        if (++arrived_ == n_) cv_.notify_all();
        return cv_.wait_for(lk, testing::kPatience, [&] { return arrived_ >= n_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t n_, arrived_ = 0;
};

// A blocking gate that opens once.
class Gate {
public:
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, testing::kPatience, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Every one of the runtime's workers must be free to run a handler at the same time.
bool workers_run_concurrently(Runtime& rt, std::size_t n) {
    Rendezvous all(n);
    std::atomic<std::size_t> met{0};
    for (std::size_t i = 0; i < n; ++i) {
        asio::post(rt.executor(), [&] {
            if (all.arrive_and_wait()) ++met;
        });
    }
    return eventually([&] { return met == n; });
}

TEST(BuildRuntime, WorkerCountFollowsTheSetting) {
    struct Case {
        std::optional<std::size_t> setting;
        std::size_t workers;
    };
    // Absent, one worker per CPU the process may run on (taskset, a container), not the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const auto cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
    for (auto c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{std::nullopt, std::min<std::size_t>(cpus, 1024)}}) {
        auto rt = config::RuntimeConfig{c.setting}.build_runtime();
        ASSERT_TRUE(rt.has_value()) << rt.error().debug();
        EXPECT_EQ((*rt)->worker_count(), c.workers);
        EXPECT_TRUE(workers_run_concurrently(**rt, c.workers));
        // The blocking thread a call's outcome can always be handed over on.
        EXPECT_EQ((*rt)->blocking_pool().thread_count(), 1u);
    }
}

TEST(BuildRuntime, TooManyWorkersIsAConfigurationError) {
    struct Case {
        std::size_t setting;
        const char* message;
    };
    for (auto c : {Case{1025, "runtime.worker_threads: value 1025 outside range [0, 1024]"},
                   Case{SIZE_MAX, "runtime.worker_threads: value 9223372036854775807 outside range [0, 1024]"}}) {
        auto rt = config::RuntimeConfig{c.setting}.build_runtime();
        ASSERT_FALSE(rt.has_value());
        const auto* cfg = rt.error().get_if<Error::Config>();
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->message, c.message);
        const auto* range = std::get_if<ConfigErrorKind::OutOfRange>(&cfg->kind.v);
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->field, "runtime.worker_threads");
    }
    EXPECT_TRUE(config::RuntimeConfig{1024}.build_runtime().has_value());
}

// Under an address-space cap every thread costs the cap an allocator arena: the threads
// are sized to the cap, never above what two CPUs would have unless the cap has room.
TEST(ThreadCpus, AnAddressSpaceCapSizesTheThreadsToIt) {
    struct Case {
        std::size_t usable;
        std::optional<std::size_t> cap_mib;
        std::size_t cpus;
    };
    for (auto c : {Case{13, std::nullopt, 13}, Case{1, std::nullopt, 1}, Case{13, 256, 2}, Case{13, 1536, 2},
                   Case{13, 4095, 2}, Case{13, 6144, 3}, Case{13, 1 << 20, 13}, Case{1, 1536, 1}, Case{2, 768, 2},
                   Case{4, 16384, 4}}) {
        const auto cap = c.cap_mib ? std::optional<std::size_t>(*c.cap_mib << 20) : std::nullopt;
        EXPECT_EQ(thread_cpus(c.usable, cap), c.cpus) << c.usable << " CPUs, cap " << c.cap_mib.value_or(0) << " MiB";
    }
    EXPECT_EQ(thread_cpus(), usable_cpus());  // the tests run uncapped
}

// A worker count set by hand is held to the CPUs a cap leaves room for, whatever CPUs the
// process may run on: each worker costs the cap an arena, and 8 workers under 768 MiB
// ended the process now and then. Without a cap, or within the room, it is taken as given.
TEST(BuildRuntime, AnAddressSpaceCapHoldsTheWorkersSetByHandToItsRoom) {
    struct Case {
        std::optional<std::size_t> setting;
        std::optional<std::size_t> cap_mib;
        std::size_t workers;
    };
    const std::size_t cpus = usable_cpus();
    for (auto c : {Case{8, std::nullopt, 8}, Case{1024, std::nullopt, 1024}, Case{0, 512, 1}, Case{1, 512, 1},
                   Case{8, 512, 2}, Case{24, 1024, 2}, Case{24, 8192, 4}, Case{3, 8192, 3}, Case{64, 1 << 20, 64}, Case{1024, 1 << 20, 512},
                   Case{std::nullopt, 512, std::min<std::size_t>(cpus, 2)},
                   Case{std::nullopt, std::nullopt, std::min<std::size_t>(cpus, 1024)}}) {
        const auto cap = c.cap_mib ? std::optional<std::size_t>(*c.cap_mib << 20) : std::nullopt;
        EXPECT_EQ(config::RuntimeConfig{c.setting}.worker_count(cap), c.workers)
            << c.setting.value_or(0) << " set, cap " << c.cap_mib.value_or(0) << " MiB";
        EXPECT_EQ(address_space_cpus(cap), c.cap_mib ? std::optional(std::max<std::size_t>(2, *c.cap_mib >> 11))
                                                     : std::nullopt);
    }
}

// What the usage page tells an application about a cap is what thread_cpus does: one CPU
// for each kAddressSpacePerCpu of it, and never fewer than two.
TEST(ThreadCpus, TheUsagePageGivesTheCapsFigure) {
    std::ifstream in(std::string(CORVEXA_SOURCE_DIR) + "/docs/usage.md");
    ASSERT_TRUE(in) << "docs/usage.md";
    std::string page, word;
    while (in >> word) page += word + ' ';
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(to one CPU for each (\d+) GiB of the limit, and never fewer than (\w+),)")))
        << "the page no longer says how threads are sized under a cap";
    EXPECT_EQ(std::stoull(m[1].str()) << 30, kAddressSpacePerCpu);
    EXPECT_EQ(m[2].str(), "two");
    EXPECT_EQ(thread_cpus(13, std::size_t{1} << 20), 2u);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own mappings need an uncapped address space
// A runtime whose threads' stacks an address-space cap has no room for (in a forked child)
// fails with a memory error that says how far it got.
TEST(BuildRuntime, WorkersTheSystemRefusesFailTheBuildSayingHowFarItGot) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit cap{test_support::mapped_bytes() + (std::size_t{5} << 20), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(90);
        auto rt = Runtime::create({.worker_threads = 64});
        if (rt) ::_exit(91);
        const std::string text = rt.error().display();
        const bool said = text.find("could not allocate the stack of worker thread ") != std::string::npos &&
                          text.ends_with(" of 64") && rt.error().is<Error::OutOfMemory>();
        ::_exit(said ? 0 : 92);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(BuildRuntime, WorkersAreNamed) {
    auto rt = Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt.has_value());
    std::promise<std::string> name;
    asio::post((*rt)->executor(), [&] {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    EXPECT_EQ(name.get_future().get(), "corvexa-worker");
}

// The calling thread's time slice in nanoseconds, as the kernel shows it (none when it
// does not).
std::optional<std::uint64_t> own_slice() {
    std::ifstream in("/proc/thread-self/sched");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("se.slice ")) return std::stoull(line.substr(line.find(':') + 1));
    return std::nullopt;
}

TEST(BuildRuntime, WorkersAskForShortSlicesKeepingTheirNiceValue) {
    struct Seen {
        bool taken = false;
        int nice = 0;
        std::optional<std::uint64_t> slice;
        int policy = -1;
    };
    auto on_thread = [](int nice, int policy) {
        Seen seen;
        std::thread([&] {
            const auto tid = static_cast<id_t>(::gettid());
            ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, nice), 0);
            const sched_param param{};
            ASSERT_EQ(::sched_setscheduler(0, policy, &param), 0);
            seen.taken = request_short_slice();
            seen.nice = ::getpriority(PRIO_PROCESS, tid);
            seen.slice = own_slice();
            seen.policy = ::sched_getscheduler(0);
        }).join();
        return seen;
    };
    // A nice value of its own stays; the default policy's slice is what was asked.
    const Seen niced = on_thread(5, SCHED_OTHER);
    EXPECT_EQ(niced.nice, 5);
    EXPECT_EQ(niced.policy, SCHED_OTHER);
    if (niced.taken && niced.slice) {
        EXPECT_EQ(*niced.slice, 100'000u);
    }
    // Another policy is left as it is.
    const Seen batch = on_thread(0, SCHED_BATCH);
    EXPECT_FALSE(batch.taken);
    EXPECT_EQ(batch.policy, SCHED_BATCH);

    // The event loop's threads ask for them as they start.
    auto rt = Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt.has_value());
    std::promise<std::optional<std::uint64_t>> slice;
    asio::post((*rt)->executor(), [&] { slice.set_value(own_slice()); });
    const auto worker = slice.get_future().get();
    if (niced.taken && niced.slice) {
        EXPECT_EQ(worker, std::optional<std::uint64_t>(100'000u));
    }
}

class BlockingJobs : public testing::RuntimeTest {};

TEST_F(BlockingJobs, PoolGrowsPastTheWorkersWithoutDeadlock) {
    auto one = Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(one.has_value());
    constexpr std::size_t kJobs = 16;
    Rendezvous all(kJobs);
    std::vector<JoinHandle<bool>> tasks;
    for (std::size_t i = 0; i < kJobs; ++i) {
        tasks.push_back(spawn((*one)->executor(), [](Runtime* rt, Rendezvous* r) -> Task<bool> {
            co_return co_await rt->spawn_blocking([r] { return r->arrive_and_wait(); });
        }(one->get(), &all)));
    }
    for (auto& t : tasks) {
        auto out = t.wait();
        ASSERT_TRUE(out.has_value() && out->has_value());
        EXPECT_TRUE(**out);
    }
    EXPECT_GE((*one)->blocking_pool().thread_count(), 1u);
}

Task<int> blocking_values(Runtime* rt) {
    auto v = co_await rt->spawn_blocking([] { return 20; });
    auto passthrough = co_await rt->spawn_blocking([]() -> Result<int> { return fail(Error::timeout(2)); });
    auto nothing = co_await rt->spawn_blocking([] {});
    if (!v || passthrough || !nothing) co_return fail(Error::timeout(0));
    co_return *v + static_cast<int>(passthrough.error().get_if<Error::Timeout>()->duration_ms);
}

Task<bool> blocking_exception(Runtime* rt) {
    try {
        co_await rt->spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& e) {
        co_return std::string(e.what()) == "job failed";
    }
    co_return false;
}

TEST_F(BlockingJobs, ResultsValuesAndExceptionsComeBack) {
    auto r = run(blocking_values(rt_.get()));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, 22);
    auto thrown = run(blocking_exception(rt_.get()));
    ASSERT_TRUE(thrown.has_value());
    EXPECT_TRUE(*thrown);
}

TEST_F(BlockingJobs, CancelledAwaitReturnsWhileTheJobRunsOn) {
    Gate gate;
    std::atomic<bool> job_done{false};
    std::atomic<bool> job_started{false};
    auto task = start([](Runtime* rt, Gate* g, std::atomic<bool>* started, std::atomic<bool>* done) -> Task<void> {
        co_return co_await rt->spawn_blocking([g, started, done] {
            *started = true;
            g->wait();
            *done = true;
        });
    }(rt_.get(), &gate, &job_started, &job_done));
    ASSERT_TRUE(eventually([&] { return job_started.load(); }));
    task.abort();
    EXPECT_TRUE(task.wait().error().is_cancelled());
    EXPECT_FALSE(job_done);
    gate.open();
    EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

TEST(BlockingPoolThreads, IdleThreadsAreReusedThenRetire) {
    BlockingPool pool({.max_threads = 8, .keep_alive = 200ms});
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
    ASSERT_TRUE(eventually([&] { return ran == 1 && pool.idle_count() == 1; }));
    ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
    ASSERT_TRUE(eventually([&] { return ran == 2; }));
    EXPECT_EQ(pool.thread_count(), 1u);

    BlockingPool quick({.max_threads = 8, .keep_alive = 5ms});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(quick.submit([&] { ++ran; }).has_value());
    EXPECT_TRUE(eventually([&] { return ran == 5 && quick.thread_count() == 0; }));
}

TEST(BlockingPoolThreads, KeptThreadsStayHoweverLongTheyIdle) {
    BlockingPool pool({.max_threads = 8, .keep_alive = 5ms, .kept_threads = 1});
    EXPECT_EQ(pool.thread_count(), 0u);
    ASSERT_TRUE(pool.start_kept().has_value());
    EXPECT_EQ(pool.thread_count(), 1u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
    ASSERT_TRUE(eventually([&] { return ran == 3 && pool.thread_count() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.thread_count(), 1u);
    ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
    EXPECT_TRUE(eventually([&] { return ran == 4; }));
    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolThreads, CapQueuesJobsAndShutdownRefusesNewOnes) {
    BlockingPool pool({.max_threads = 1});
    Gate gate;
    std::atomic<int> order{0}, first{0}, second{0};
    ASSERT_TRUE(pool.submit([&] {
        gate.wait();
        first = ++order;
    }).has_value());
    ASSERT_TRUE(pool.submit([&] { second = ++order; }).has_value());
    EXPECT_EQ(pool.thread_count(), 1u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return second != 0; }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    pool.shutdown();
    EXPECT_EQ(pool.thread_count(), 0u);
    auto refused = pool.submit([] {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<Error::Io>());
}

TEST(BlockingPoolThreads, ShutdownAsksTheRunningJobsToStopBeforeItWaits) {
    BlockingPool pool({.max_threads = 2});
    Gate started;
    std::atomic<bool> saw_stop{false};
    // A job that would run for half a minute unless asked to stop.
    ASSERT_TRUE(pool.submit([&] {
        started.open();
        const std::stop_token token = pool.stop_token();
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!token.stop_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        saw_stop = token.stop_requested();
    }).has_value());
    ASSERT_TRUE(started.wait());
    EXPECT_FALSE(pool.stop_token().stop_requested());
    EXPECT_TRUE(pool.shutdown_until(std::chrono::steady_clock::now() + 20s));
    EXPECT_TRUE(saw_stop);
}

// The runtime cannot name the log it stands under; what escaped a handler still reaches it
// as an error event, and the worker runs the next handler.
TEST(RuntimeWorkers, AHandlerThatThrowsIsAnErrorEventAndTheWorkerGoesOn) {
    log::Capture cap;
    auto rt = Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(rt.has_value());
    auto ex = (*rt)->executor();
    asio::post(ex, [] { throw std::runtime_error("boom"); });
    asio::post(ex, [] { throw 7; });  // NOLINT(bugprone-std-exception-baseclass): what is no std::exception
    std::atomic<bool> ran{false};
    asio::post(ex, [&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    std::vector<std::pair<log::Level, std::string>> seen;
    for (const log::Event& e : cap.events())
        if (e.target == "corvexa::util::runtime") {
            EXPECT_TRUE(e.fields.empty());
            seen.emplace_back(e.level, e.message);
        }
    const std::vector<std::pair<log::Level, std::string>> expected{
        {log::Level::Error, "a handler on a runtime worker threw: boom"},
        {log::Level::Error, "a handler on a runtime worker threw an unknown exception"},
    };
    EXPECT_EQ(seen, expected);
}

TEST(RuntimeLifetime, DroppingTheLastReferenceOnAWorkerDoesNotJoinItself) {
    auto rt = Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(rt.has_value());
    std::atomic<bool> dropped{false};
    // A handler queued on the stopped event loop never runs; it goes when the helper thread,
    // done joining the workers, destroys the event loop.
    auto released = std::make_shared<std::atomic<bool>>(false);
    struct OnRelease {
        std::shared_ptr<std::atomic<bool>> flag;
        ~OnRelease() { *flag = true; }
    };
    Gate posted;  // the post must be over before the event loop goes away
    auto ex = (*rt)->executor();
    asio::post(ex, [owned = std::move(*rt), &dropped, &posted, ex, released]() mutable {
        posted.wait();
        owned.reset();
        asio::post(ex, [sentinel = std::make_shared<OnRelease>(released)] { ADD_FAILURE() << "ran after the stop"; });
        dropped = true;
    });
    posted.open();
    EXPECT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(eventually([&] { return released->load(); }));
}

}  // namespace
}  // namespace corvexa::util
