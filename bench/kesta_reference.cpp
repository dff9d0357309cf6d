// The floor of bench/kesta_decode.py: a minimal FIT + delta decoder of the benchmark's
// recorded frames, with none of the library's checks, logging, metrics or event ring:
// frames split from the bytes, each tick row read nibble by nibble, added to the last row
// of its (baseline, contract), and made into the event's fields (prices as doubles, market
// values worked out), which only go into a digest.
//
//     kesta_reference STREAM_FILE
//
// prints one JSON line {"events", "seconds", "digest"}; the digest is the one
// bench_kesta_decode.cpp computes over the library's events.
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};

double to_f64(std::int32_t v, std::int32_t pt) {
    if (pt == 0) return 0.0;
    return pt < 10 ? double(v) / kPow10[10 - pt] : double(v) * kPow10[pt - 10];
}

std::int32_t sat_inc(std::int32_t v) { return v == 0x7FFFFFFF ? v : v + 1; }

struct Digest {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    void add(std::uint64_t v) { h = (h ^ v) * 0x100000001B3ULL; }
    void i(std::int64_t v) { add(std::uint64_t(v)); }
    void d(double v) { add(std::bit_cast<std::uint64_t>(v)); }
    void s(std::string_view t) {
        for (const char c : t) h = (h ^ std::uint8_t(c)) * 0x100000001B3ULL;
        add(t.size());
    }
};

struct ContractInfo {
    std::string root;
    bool index = false;
};

// One FIT row into `out` (at most 12 fields); the field count, 0 for a marker or a broken row.
std::size_t read_row(const std::uint8_t* p, std::size_t n, std::array<std::int32_t, 12>& out) {
    if (n == 0 || p[0] == 0xCE) return 0;
    std::size_t j = 0;
    std::uint32_t mag = 0;
    bool neg = false;
    for (std::size_t b = 0; b < n; ++b) {
        for (const unsigned nib : {unsigned(p[b] >> 4), unsigned(p[b] & 15)}) {
            if (nib <= 9) {
                mag = mag * 10 + nib;
                continue;
            }
            const auto v = std::int32_t(neg ? 0U - mag : mag);
            if (nib == 0xE) {
                neg = true;
            } else if (nib == 0xB || nib == 0xD) {
                if (j < out.size()) out[j] = v;
                ++j;
                mag = 0;
                neg = false;
                if (nib == 0xD) return j;
            } else if (nib == 0xC) {
                if (j < out.size()) out[j] = v;
                for (std::size_t k = j + 1; k < 5; ++k) out[k] = 0;
                j = j + 1 < 5 ? 5 : j + 1;
                mag = 0;
                neg = false;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kesta_reference STREAM_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto t0 = std::chrono::steady_clock::now();
    std::unordered_map<std::int32_t, ContractInfo> contracts;
    // (baseline, contract) -> the last full row.
    std::unordered_map<std::uint64_t, std::array<std::int32_t, 11>> baselines;
    Digest dg;
    std::uint64_t events = 0;
    std::array<std::int32_t, 12> row{};
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
        const std::size_t len = bytes[at];
        const std::uint8_t code = bytes[at + 1];
        const std::uint8_t* p = bytes.data() + at + 2;
        at += 2 + len;
        if (code == 20) {
            const auto id = std::int32_t(std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
            const std::size_t rlen = p[5];
            contracts[id] = {std::string(reinterpret_cast<const char*>(p + 6), rlen), p[6 + rlen] == 2};
            continue;
        }
        if (code < 21 || code > 25) continue;
        row.fill(0);
        const std::size_t fields = read_row(p, len, row);
        if (fields == 0) continue;
        const std::int32_t id = row[0];
        const ContractInfo& c = contracts[id];
        // Baselines: quote 0, trade 1, open interest 2, ohlcvc 3; a market value is a
        // quote's, an index's a trade's.
        const int baseline = code == 21 ? 0 : code == 22 ? 1 : code == 23 ? 2 : code == 24 ? 3 : c.index ? 1 : 0;
        constexpr std::size_t kExpected[] = {11, 8, 3, 9};
        const std::size_t expected = kExpected[baseline];
        auto [it, fresh] = baselines.try_emplace(std::uint64_t(baseline) << 32 | std::uint32_t(id));
        auto& r = it->second;
        const std::size_t got = fields - 1;
        for (std::size_t i = 0; i < expected; ++i) {
            const std::int32_t v = i < got ? row[i + 1] : 0;
            r[i] = fresh ? v : i < got ? std::int32_t(std::uint32_t(r[i]) + std::uint32_t(v)) : r[i];
        }
        ++events;
        if (code == 21) {
            dg.i(0), dg.s(c.root), dg.i(r[0]), dg.i(r[1]), dg.i(r[2]), dg.d(to_f64(r[3], r[9])), dg.i(r[4]),
                dg.i(r[5]), dg.i(r[6]), dg.d(to_f64(r[7], r[9])), dg.i(r[8]), dg.i(r[10]);
        } else if (code == 22) {
            dg.i(1), dg.s(c.root), dg.i(r[0]), dg.i(r[1]), dg.i(r[3]), dg.i(r[2]), dg.i(r[5]), dg.d(to_f64(r[4], r[6])),
                dg.i(r[7]);
        } else if (code == 23) {
            dg.i(2), dg.s(c.root), dg.i(r[0]), dg.i(r[1]), dg.i(r[2]);
        } else if (code == 24) {
            const std::int32_t pt = r[7];
            dg.i(3), dg.s(c.root), dg.i(r[0]), dg.d(to_f64(r[1], pt)), dg.d(to_f64(r[2], pt)), dg.d(to_f64(r[3], pt)),
                dg.d(to_f64(r[4], pt)), dg.i(std::uint32_t(r[5])), dg.i(std::uint32_t(r[6])), dg.i(r[8]);
        } else if (c.index) {
            dg.i(5), dg.s(c.root), dg.i(r[0]), dg.d(to_f64(r[4], r[6])), dg.i(r[7]);
        } else {
            // The side with less size one tick outward, the other one tick inward.
            const std::int32_t bid = r[3], ask = r[7];
            std::int32_t mb, ma;
            if (r[5] > r[1]) {
                ma = sat_inc(ask);
                mb = bid == ask ? ma : (bid >= 2 ? bid - 1 : bid);
            } else {
                ma = ask >= 3 ? ask - 1 : ask;
                mb = bid == ask ? ma : bid == 0 ? 0 : bid >= ma ? sat_inc(bid) : std::min(bid + 1, std::max(ma, 1) - 1);
            }
            const std::int32_t mid = mb / 2 + ma / 2 + (mb % 2 + ma % 2) / 2;
            dg.i(4), dg.s(c.root), dg.i(r[0]), dg.d(to_f64(mb, r[9])), dg.d(to_f64(ma, r[9])),
                dg.d(to_f64(mid, r[9])), dg.i(r[10]);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"events\": %llu, \"seconds\": %.6f, \"digest\": \"%016llx\"}\n", (unsigned long long)events, seconds,
                (unsigned long long)dg.h);
    return 0;
}
