// Threads the library starts: their thread-local data made before their work, their name
// and stack size.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "corvexa/util/named_thread.hpp"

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

}  // namespace
}  // namespace corvexa::util
