#pragma once
// The library's random source: a ChaCha generator with 12 rounds per thread, created
// lazily on first use in the thread, seeded from the operating system and reseeded
// from it after every 1 MiB of output and after a fork. Nothing configures or replays
// it; threads never share state and no call takes a lock.
#include <cstdint>
#include <span>

namespace corvexa::util::rng {

std::uint64_t next_u64() noexcept;

// Uniform in [0, r], both ends included; r = 2^64 - 1 allows every value. Unbiased.
std::uint64_t uniform_inclusive(std::uint64_t r) noexcept;

void fill(std::span<std::uint8_t> out) noexcept;

}  // namespace corvexa::util::rng
