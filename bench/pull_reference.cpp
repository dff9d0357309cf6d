// The machine's limit for bench/python_road.py's pull: the same response chunks the server
// sends, decompressed with plain zstd and decoded by the floor decoder (quote_floor.hpp: none
// of the library's checks, shapes or collection) into plain quote rows laid out as the
// library's, on as many threads as the process has CPUs, each chunk into its own place in one
// array.
//
//     pull_reference CHUNKS_FILE ROUNDS [SERVER_CPUS]
//
// CHUNKS_FILE: u32 distinct chunks, u32 chunks sent (the server cycles through the
// distinct ones), then each distinct chunk as u32 length + its ResponseData bytes.
// Each chunk's place comes from its row count, counted once before the timed rounds (a
// floor may know what a pull has to find out). First, once:
//   first  the process's first decode, before any round: each thread makes its own zstd
//          context and table buffer, and the rows go to a fresh mapping, as a fresh
//          process's first pull has nothing made before it either;
// then per round:
//   warm  decode into rows whose pages are already faulted in;
//   cold  decode into a fresh mapping: the first touch of the rows' bytes is paid too;
//   one   one chunk on one thread into its warm place (the median over every chunk sent,
//         each decoded alone): what is left to do after the last message arrives, for a
//         decode that keeps up with receiving;
//   recv  (with SERVER_CPUS) the time to receive as many bytes as the chunks over a
//         loopback TCP socket from a process on those CPUs, read and discarded: what
//         receiving them costs at the least, without HTTP/2 or gRPC framing.
// Prints one JSON line: {"rows", "row_bytes", "threads", "first", "first_setup", "first_busy",
// "first_sys", "warm": [...], "cold": [...], "one": [...], "recv": [...], "sums": {field:
// [present, sum]}}; a double's sum is that of its bit patterns (mod 2^64), so the order rows
// are summed in does not matter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quote_floor.hpp"

namespace {

using quote_floor::Decoder;
using quote_floor::Row;

Row* map_rows(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return static_cast<Row*>(p);
}

using Clock = std::chrono::steady_clock;

// Every chunk decoded into its place by `decoders.size()` threads taking chunks in turn.
double decode_all(std::vector<Decoder>& decoders, const std::vector<std::string_view>& sent,
                  const std::vector<std::size_t>& places, Row* rows) {
    std::atomic<std::size_t> next{0};
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (auto& d : decoders)
        threads.emplace_back([&, dp = &d] {
            for (std::size_t i; (i = next.fetch_add(1)) < sent.size();) dp->decode(sent[i], rows + places[i]);
        });
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// The process's first decode: as decode_all into a fresh mapping, each thread making its
// decoder (its zstd context and its table buffer of `largest` bytes) as it starts. Where
// its time goes, summed over the threads: `setup` making the decoders, `busy` decoding,
// `sys` the system time of both (mostly the first touch of the rows and the buffers).
struct FirstDecode {
    double seconds = 0, setup = 0, busy = 0, sys = 0;
};

double thread_sys_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6;
}

FirstDecode first_decode(std::size_t threads, std::size_t largest, const std::vector<std::string_view>& sent,
                         const std::vector<std::size_t>& places, std::size_t row_bytes) {
    std::atomic<std::size_t> next{0};
    std::vector<FirstDecode> each(threads);
    const auto started = Clock::now();
    Row* rows = map_rows(row_bytes);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, out = &each[t]] {
            const double sys = thread_sys_seconds();
            const auto begun = Clock::now();
            Decoder d;
            d.prepare(largest);
            const auto made = Clock::now();
            for (std::size_t i; (i = next.fetch_add(1)) < sent.size();) d.decode(sent[i], rows + places[i]);
            out->setup = std::chrono::duration<double>(made - begun).count();
            out->busy = std::chrono::duration<double>(Clock::now() - made).count();
            out->sys = thread_sys_seconds() - sys;
        });
    for (auto& t : pool) t.join();
    FirstDecode r;
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::munmap(rows, row_bytes);
    for (const auto& e : each) r.setup += e.setup, r.busy += e.busy, r.sys += e.sys;
    return r;
}

// The median time of one chunk on one thread: each chunk sent decoded alone into its warm
// place, one after another.
double one_chunk_seconds(Decoder& decoder, const std::vector<std::string_view>& sent,
                         const std::vector<std::size_t>& places, Row* rows) {
    std::vector<double> each;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto started = Clock::now();
        decoder.decode(sent[i], rows + places[i]);
        each.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }
    std::nth_element(each.begin(), each.begin() + std::ptrdiff_t(each.size() / 2), each.end());
    return each[each.size() / 2];
}

std::vector<int> parse_cpus(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string part(text.substr(0, comma));
        const auto dash = part.find('-');
        const int lo = std::stoi(part.substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) out.push_back(c);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return out;
}

// Receiving `total` bytes over loopback TCP from a child process on `server_cpus`.
double receive_seconds(std::size_t total, const std::vector<int>& server_cpus) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const int c : server_cpus) CPU_SET(c, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        std::vector<char> block(1 << 20, 'x');
        for (std::size_t sent = 0; sent < total;) {
            const ssize_t n = ::write(s, block.data(), std::min(block.size(), total - sent));
            if (n <= 0) ::_exit(1);
            sent += std::size_t(n);
        }
        ::close(s);
        ::_exit(0);
    }
    const int conn = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(4 << 20);
    const auto started = Clock::now();
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(conn, buffer.data(), buffer.size())) > 0;) got += std::size_t(n);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(conn);
    ::close(listener);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != total) {
        std::fprintf(stderr, "received %zu of %zu bytes\n", got, total);
        std::exit(1);
    }
    return seconds;
}

std::string list(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CHUNKS_FILE ROUNDS [SERVER_CPUS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    int rounds = 0;
    const std::string_view rounds_text = argv[2];
    if (std::from_chars(rounds_text.data(), rounds_text.data() + rounds_text.size(), rounds).ec != std::errc{} ||
        rounds < 1) {
        std::fprintf(stderr, "ROUNDS must be a positive count, not '%s'\n", argv[2]);
        return 2;
    }
    auto need = [&](std::size_t at, std::size_t n) {
        if (at + n > file.size()) {
            std::fprintf(stderr, "%s: cut short (or not read) at byte %zu of %zu\n", argv[1], file.size(), at + n);
            std::exit(2);
        }
    };
    auto u32 = [&](std::size_t at) {
        need(at, 4);
        std::uint32_t v;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    const std::uint32_t distinct = u32(0), count = u32(4);
    std::vector<std::string_view> chunks;
    for (std::size_t at = 8; chunks.size() < distinct;) {
        const std::uint32_t n = u32(at);
        need(at + 4, n);
        chunks.emplace_back(file.data() + at + 4, n);
        at += 4 + n;
    }
    cpu_set_t cpus;
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::vector<Decoder> decoders(std::size_t(CPU_COUNT(&cpus)));
    std::size_t largest = 0;
    for (const auto c : chunks) largest = std::max(largest, Decoder::announced(c));
    decoders[0].prepare(largest);  // the counting's; the others are made after the first decode

    // Each chunk sent is a copy of its own, as each message received is.
    std::vector<std::string> copies;
    std::vector<std::string_view> sent;
    std::vector<std::size_t> places;
    std::vector<std::size_t> counts;
    for (const auto c : chunks) counts.push_back(decoders[0].decode(c, nullptr));
    std::size_t total_rows = 0, total_bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) copies.emplace_back(chunks[i % distinct]);
    for (std::uint32_t i = 0; i < count; ++i) {
        sent.push_back(copies[i]);
        places.push_back(total_rows);
        total_rows += counts[i % distinct];
        total_bytes += copies[i].size();
    }
    const std::size_t row_bytes = total_rows * sizeof(Row);
    const FirstDecode first = first_decode(decoders.size(), largest, sent, places, row_bytes);
    // Each thread's table buffer is made and written before the rounds, as a decode
    // thread's is by the chunks of the pulls before.
    for (auto& d : decoders) d.prepare(largest);

    std::vector<double> warm, cold, one, recv;
    Row* kept = map_rows(row_bytes);
    std::memset(static_cast<void*>(kept), 0, row_bytes);
    for (int r = 0; r < rounds; ++r) {
        warm.push_back(decode_all(decoders, sent, places, kept));
        one.push_back(one_chunk_seconds(decoders[0], sent, places, kept));
        Row* fresh = map_rows(row_bytes);
        cold.push_back(decode_all(decoders, sent, places, fresh));
        ::munmap(fresh, row_bytes);
        if (argc > 3) recv.push_back(receive_seconds(total_bytes, parse_cpus(argv[3])));
    }

    std::uint64_t s[13][2] = {};
    auto plain = [](std::uint64_t* f, std::int64_t v) { ++f[0], f[1] += std::uint64_t(v); };
    auto real = [](std::uint64_t* f, double v) { ++f[0], f[1] += std::bit_cast<std::uint64_t>(v); };
    auto opt = [](std::uint64_t* f, const std::optional<std::int32_t>& v) {
        if (v) ++f[0], f[1] += std::uint64_t(std::int64_t(*v));
    };
    for (std::size_t i = 0; i < total_rows; ++i) {
        const Row& row = kept[i];
        plain(s[0], row.ms_of_day), plain(s[1], row.bid_size), opt(s[2], row.bid_exchange), real(s[3], row.bid);
        opt(s[4], row.bid_condition), plain(s[5], row.ask_size), opt(s[6], row.ask_exchange), real(s[7], row.ask);
        opt(s[8], row.ask_condition), plain(s[9], row.date), plain(s[10], row.expiration);
        real(s[11], row.strike), plain(s[12], std::int64_t(row.right));
    }
    static constexpr const char* names[] = {"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition",
                                            "ask_size", "ask_exchange", "ask", "ask_condition", "date",
                                            "expiration", "strike", "right"};
    std::string sums;
    for (int f = 0; f < 13; ++f)
        sums += std::string(f ? ", " : "") + "\"" + names[f] + "\": [" + std::to_string(s[f][0]) + ", " +
                std::to_string(s[f][1]) + "]";
    std::printf("{\"rows\": %zu, \"row_bytes\": %zu, \"threads\": %zu, \"first\": %f, \"first_setup\": %f,"
                " \"first_busy\": %f, \"first_sys\": %f, \"warm\": %s, \"cold\": %s, \"one\": %s, \"recv\": %s,"
                " \"sums\": {%s}}\n",
                total_rows, sizeof(Row), decoders.size(), first.seconds, first.setup, first.busy, first.sys,
                list(warm).c_str(), list(cold).c_str(), list(one).c_str(), list(recv).c_str(), sums.c_str());
    return 0;
}
