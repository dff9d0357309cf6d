// Threads the library starts: their thread-local data made before their work, their name
// and stack size.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa/util/blocking_pool.hpp"
#include "corvexa/util/named_thread.hpp"
#include "support/process_memory.hpp"

namespace {

// Calls of the C++ runtime's per-thread exception data lookup, on the calling thread.
thread_local int t_runtime_globals_lookups = 0;

}  // namespace

// Interposed on the C++ runtime's own (which it forwards to), to count the calls: its first
// call on a thread is what allocates that thread's share of the runtime's thread-local data.
namespace __cxxabiv1 {
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
    using Lookup = __cxa_eh_globals* (*)() noexcept;
    static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "__cxa_get_globals"));
    ++t_runtime_globals_lookups;
    return real();
}
}  // namespace __cxxabiv1

namespace corvexa::util {
namespace {

TEST(ThreadLocals, MakingThemLooksUpTheRuntimesExceptionData) {
    // The lookup is declared const and std::uncaught_exceptions() pure: a call whose result
    // went unused was once dropped by the compiler, and a thread's first throw under memory
    // pressure then ended the process inside the C library.
    int lookups = -1;
    std::thread([&] {
        make_thread_locals();
        lookups = t_runtime_globals_lookups;
    }).join();
    EXPECT_GE(lookups, 1);
}

std::string current_name() {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

std::size_t current_stack_bytes() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
}

TEST(SizedThread, RunsItsBodyNamedWithItsStackAndItsThreadLocalsMade) {
    int lookups = -1;
    std::string name;
    std::size_t stack = 0;
    bool current = false;
    // Larger than the process's default, so that no stack the C library keeps from an
    // ended thread (it hands out one up to four times the size asked for) can serve it.
    constexpr std::size_t kStack = std::size_t{48} << 20;
    SizedThread t;
    t = SizedThread("corvexa-a-long-thread-name", kStack, [&] {
        lookups = t_runtime_globals_lookups;
        name = current_name();
        stack = current_stack_bytes();
    });
    ASSERT_TRUE(t.joinable());
    EXPECT_FALSE(t.is_current());
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_GE(lookups, 1);
    EXPECT_EQ(name, "corvexa-a-long-");  // cut to the system's 15 bytes
    EXPECT_GE(stack, kStack);

    SizedThread self;
    std::atomic<bool> started{false};
    self = SizedThread("corvexa-self", kLibraryThreadStack, [&] {
        while (!started.load()) std::this_thread::yield();
        current = self.is_current();
    });
    started = true;
    self.join();
    EXPECT_TRUE(current);
    EXPECT_THROW(self.join(), std::system_error);
}

TEST(SizedThread, ADetachedOneRunsOn) {
    std::atomic<bool> ran{false};
    SizedThread("corvexa-detached", kLibraryThreadStack, [&] { ran = true; }).detach();
    for (int i = 0; i < 5000 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
}

TEST(SizedThread, AStackTheSystemRefusesThrowsAsStdThreadDoes) {
    EXPECT_THROW(SizedThread("corvexa-refused", std::size_t{1}, [] {}), std::system_error);
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own mappings need an uncapped address space
// Starts `body` on a thread, one of the ways the library starts them; returns once started,
// with what joins the thread once the body has run.
using Starter = std::function<std::function<void()>(std::function<void()> body)>;

struct StartCase {
    const char* name;
    Starter start;
};

// A thread whose start has returned has its allocator arena: an address-space cap set right
// then (with room for the thread's work, not for an arena) does not meet its first
// allocation, and its small allocations map nothing (without an arena, each maps a page).
// In a forked child, which starts single-threaded and ends with the cap.
TEST(ThreadStart, AThreadStartedHasItsArenaBeforeACapItsStarterSets) {
    const StartCase cases[] = {
        {"SizedThread", [](std::function<void()> body) -> std::function<void()> {
             auto t = std::make_shared<SizedThread>("corvexa-capped", kLibraryThreadStack, std::move(body));
             return [t] { t->join(); };
         }},
        {"spawn_named", [](std::function<void()> body) -> std::function<void()> {
             auto t = std::make_shared<std::thread>(spawn_named("corvexa-capped", std::move(body)));
             return [t] { t->join(); };
         }},
        {"BlockingPool", [](std::function<void()> body) -> std::function<void()> {
             auto pool = std::make_shared<BlockingPool>(BlockingPool::Options{.kept_threads = 1});
             if (!pool->start_kept() || !pool->submit(std::move(body))) std::abort();
             return [pool] { pool->shutdown(); };
         }},
    };
    constexpr int kAllocations = 2000;  // 8 MiB of pages without an arena; 125 KiB with one
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> capped{false};
            std::atomic<bool> done{false};
            std::atomic<std::size_t> grew{0};
            std::vector<void*> kept(kAllocations);
            const std::function<void()> join = c.start([&] {
                while (!capped.load()) std::this_thread::yield();
                const std::size_t before = test_support::mapped_bytes();
                for (void*& p : kept) p = std::malloc(64);
                const std::size_t after = test_support::mapped_bytes();
                grew = after > before ? after - before : 0;
                done = true;
            });
            const rlimit cap{test_support::mapped_bytes() + (std::size_t{16} << 20), RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(90);
            capped = true;
            while (!done.load()) std::this_thread::yield();  // a pool's shutdown drops a job not yet begun
            join();
            for (void* p : kept)
                if (p == nullptr) ::_exit(91);
            ::_exit(grew.load() < (std::size_t{1} << 20) ? 0 : 92);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no cap, 91: an allocation refused, 92: the allocations mapped pages";
    }
}
#endif

}  // namespace
}  // namespace corvexa::util
