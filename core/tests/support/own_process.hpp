#pragma once
// For a test that needs a process of its own, as ctest gives each test: one that sets a
// process-wide hook that can be set once, or that needs the heap as a fresh process has
// it. Run alone (the binary's filter names it), it goes on in place. Run among other tests,
// it runs again alone in a new process of this binary, whose result is its own. The new
// process is given no shard of the tests: under one, its filter could select nothing.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvexa::test_support {

// True when the test ran in a process of its own just now: the caller returns at once.
inline bool ran_in_own_process() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (GTEST_FLAG_GET(filter) == name) return false;
    std::string filter = "--gtest_filter=" + name;
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    constexpr std::string_view kShardVariables[] = {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=",
                                                     "GTEST_SHARD_STATUS_FILE="};
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        if (std::ranges::none_of(kShardVariables, [&](std::string_view v) { return variable.starts_with(v); }))
            env.push_back(*entry);
    }
    env.push_back(nullptr);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data());
    EXPECT_EQ(spawned, 0) << "could not start " << name << " in a process of its own";
    if (spawned != 0) return true;
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(waited, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " failed in a process of its own";
    return true;
}

}  // namespace corvexa::test_support
