#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "corvexa/util/rng.hpp"
#include "util/chacha.hpp"

using namespace corvexa::util;

namespace {

// Keystream of the reference ChaCha20 for a 32-byte key and a 16-byte IV whose first
// four bytes are the little-endian block counter and the rest the nonce.
std::vector<std::uint8_t> reference_chacha20(const std::array<std::uint8_t, 32>& key,
                                             const std::array<std::uint8_t, 16>& iv, std::size_t n) {
    std::vector<std::uint8_t> zeros(n), out(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace

TEST(ChaChaBlock, MatchesReferenceAtTwentyRounds) {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 16> iv;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xa0 + i);
    iv[0] = 0xfe, iv[1] = iv[2] = iv[3] = 0;  // counter 254, so the second block is 255

    detail::ChaChaWords state;
    for (int i = 0; i < 4; ++i) state[i] = detail::kChaChaConstants[i];
    std::memcpy(&state[4], key.data(), 32);
    std::memcpy(&state[12], iv.data(), 16);

    const auto expected = reference_chacha20(key, iv, 128);
    for (int block = 0; block < 2; ++block) {
        const detail::ChaChaWords out = detail::chacha_block(state, 20);
        EXPECT_EQ(std::memcmp(out.data(), expected.data() + 64 * block, 64), 0) << "block " << block;
        ++state[12];
    }
    // Fewer rounds give a different block from the same input.
    EXPECT_NE(detail::chacha_block(state, 12), detail::chacha_block(state, 20));
}

TEST(Rng, InclusiveRangeReachesBothEnds) {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rng::uniform_inclusive(0), 0u);
    for (std::uint64_t r : {1u, 2u, 6u}) {
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 2000; ++i) {
            const std::uint64_t x = rng::uniform_inclusive(r);
            ASSERT_LE(x, r);
            seen.insert(x);
        }
        EXPECT_EQ(seen.size(), r + 1) << r;
    }
    // The full range uses every bit: both halves of the word vary.
    std::uint64_t ored = 0;
    for (int i = 0; i < 64; ++i) ored |= rng::uniform_inclusive(UINT64_MAX);
    EXPECT_GT(ored >> 32, 0u);
}

TEST(Rng, DrawsAreRoughlyUniform) {
    // 1.6 MB of output: the draws run across a reseed of the generator.
    constexpr int kDraws = 200000;
    std::array<int, 10> counts{};
    for (int i = 0; i < kDraws; ++i) ++counts[rng::uniform_inclusive(9)];
    for (int c : counts) EXPECT_NEAR(c, kDraws / 10.0, 805);  // six standard deviations
}

TEST(Rng, ThreadsHaveIndependentStreams) {
    constexpr int kThreads = 8;
    std::vector<std::uint64_t> first(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&first, t] { first[t] = rng::next_u64(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), static_cast<std::size_t>(kThreads));
}

TEST(Rng, ForkedChildDoesNotRepeatTheParentStream) {
    (void)rng::next_u64();  // the parent's generator exists before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint64_t v = rng::next_u64();
        _exit(write(fds[1], &v, sizeof v) == sizeof v ? 0 : 1);
    }
    const std::uint64_t mine = rng::next_u64();
    std::uint64_t child = 0;
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(mine, child);
}
