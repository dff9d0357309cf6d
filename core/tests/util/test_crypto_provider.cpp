#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "corvexa/util/crypto_provider.hpp"

using corvexa::util::install_crypto_provider;

// Each check runs in a fresh process, so no earlier test has installed the provider.

TEST(CryptoProvider, FirstCallInstallsLaterCallsDoNot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool first = install_crypto_provider();
            const bool second = install_crypto_provider();
            std::exit(first && !second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CryptoProvider, ConcurrentCallersSeeExactlyOneInstall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> installed{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] { installed += install_crypto_provider() ? 1 : 0; });
            }
            for (auto& t : threads) t.join();
            std::exit(installed == 1 && !install_crypto_provider() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
