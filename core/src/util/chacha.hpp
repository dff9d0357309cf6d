#pragma once
// The ChaCha block function: 16 input words (constants, 256-bit key, counter, nonce)
// to 16 output words. The round count is a parameter so the function can be checked
// against a reference at 20 rounds; the generator runs it at 12.
#include <array>
#include <bit>
#include <cstdint>

namespace corvexa::util::detail {

using ChaChaWords = std::array<std::uint32_t, 16>;

// "expand 32-byte k"
inline constexpr std::uint32_t kChaChaConstants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

constexpr void chacha_quarter_round(ChaChaWords& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

// `rounds` must be even: each pass is a column round and a diagonal round.
constexpr ChaChaWords chacha_block(const ChaChaWords& in, int rounds) noexcept {
    ChaChaWords x = in;
    for (int i = 0; i < rounds; i += 2) {
        chacha_quarter_round(x, 0, 4, 8, 12);
        chacha_quarter_round(x, 1, 5, 9, 13);
        chacha_quarter_round(x, 2, 6, 10, 14);
        chacha_quarter_round(x, 3, 7, 11, 15);
        chacha_quarter_round(x, 0, 5, 10, 15);
        chacha_quarter_round(x, 1, 6, 11, 12);
        chacha_quarter_round(x, 2, 7, 8, 13);
        chacha_quarter_round(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

}  // namespace corvexa::util::detail
