#include "corvexa/util/rng.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "corvexa/util/int128.hpp"
#include "util/chacha.hpp"

namespace corvexa::util::rng {

namespace {

using detail::ChaChaWords;

constexpr int kRounds = 12;
constexpr std::uint64_t kBlockBytes = 64;
constexpr std::uint64_t kReseedBlocks = (std::uint64_t{1} << 20) / kBlockBytes;

// Raised in every forked child, so a child never replays its parent's stream.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool read_all(int fd, std::uint8_t* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Fills `out` from the kernel's entropy source. getrandom blocks only until the pool
// is initialised at boot; /dev/urandom serves kernels without it. Should both fail,
// the clock and addresses still make threads and processes differ, so the process
// carries on rather than aborting.
void os_entropy(std::uint8_t* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == n) return;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool ok = read_all(fd, out + got, n - got);
        ::close(fd);
        if (ok) return;
    }
    const std::uint64_t mix[4] = {
        static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(::getpid()), reinterpret_cast<std::uintptr_t>(&got),
        static_cast<std::uint64_t>(::pthread_self())};
    for (std::size_t i = 0; i < n; ++i) out[i] ^= reinterpret_cast<const std::uint8_t*>(mix)[i % sizeof mix];
}

class ChaChaRng {
public:
    ChaChaRng() noexcept { reseed(); }

    std::uint64_t next_u64() noexcept {
        // A forked child must not hand out what is left of its parent's block either.
        if (pos_ + 2 > out_.size() || generation_ != g_fork_generation.load(std::memory_order_relaxed)) refill();
        const std::uint64_t lo = out_[pos_], hi = out_[pos_ + 1];
        pos_ += 2;
        return lo | (hi << 32);
    }

private:
    void reseed() noexcept {
        std::uint8_t seed[40];
        os_entropy(seed, sizeof seed);
        for (int i = 0; i < 4; ++i) state_[i] = detail::kChaChaConstants[i];
        std::memcpy(&state_[4], seed, 32);  // key
        state_[12] = state_[13] = 0;         // 64-bit block counter
        std::memcpy(&state_[14], seed + 32, 8);  // stream id
        ::explicit_bzero(seed, sizeof seed);
        blocks_since_seed_ = 0;
        generation_ = g_fork_generation.load(std::memory_order_relaxed);
        pos_ = out_.size();
    }

    void refill() noexcept {
        if (blocks_since_seed_ >= kReseedBlocks || generation_ != g_fork_generation.load(std::memory_order_relaxed)) {
            reseed();
        }
        out_ = detail::chacha_block(state_, kRounds);
        if (++state_[12] == 0) ++state_[13];
        ++blocks_since_seed_;
        pos_ = 0;
    }

    ChaChaWords state_{};
    ChaChaWords out_{};
    std::size_t pos_ = 0;
    std::uint64_t blocks_since_seed_ = 0;
    std::uint64_t generation_ = 0;
};

ChaChaRng& local() noexcept {
    [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, on_fork_child);
    thread_local ChaChaRng rng;
    return rng;
}

}  // namespace

std::uint64_t next_u64() noexcept { return local().next_u64(); }

std::uint64_t uniform_inclusive(std::uint64_t r) noexcept {
    ChaChaRng& g = local();
    if (r == UINT64_MAX) return g.next_u64();
    // Widening multiply: the high half is the draw; low halves below 2^64 mod range
    // would over-represent some results, so those draws are repeated.
    const std::uint64_t range = r + 1;
    u128 m = static_cast<u128>(g.next_u64()) * range;
    auto low = static_cast<std::uint64_t>(m);
    if (low < range) {
        const std::uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            m = static_cast<u128>(g.next_u64()) * range;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

void fill(std::span<std::uint8_t> out) noexcept {
    ChaChaRng& g = local();
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t w = g.next_u64();
        for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(w >> (8 * b));
    }
}

}  // namespace corvexa::util::rng
