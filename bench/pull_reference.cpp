// The machine's limit for bench/python_road.py's pull: the same response chunks the server
// sends, decompressed with plain zstd and decoded by a minimal column decoder (none of the
// library's checks, shapes or collection) into plain quote rows laid out as the library's,
// on as many threads as the process has CPUs, each chunk into its own place in one array.
//
//     pull_reference CHUNKS_FILE ROUNDS [SERVER_CPUS]
//
// CHUNKS_FILE: u32 distinct chunks, u32 chunks sent (the server cycles through the
// distinct ones), then each distinct chunk as u32 length + its ResponseData bytes.
// Each chunk's place comes from its row count, counted once before the timed rounds (a
// floor may know what a pull has to find out). Per round:
//   warm  decode into rows whose pages are already faulted in;
//   cold  decode into a fresh mapping: the first touch of the rows' bytes is paid too;
//   one   one chunk decoded on one thread into its warm place: what is left to do after
//         the last message arrives, for a decode that keeps up with receiving;
//   recv  (with SERVER_CPUS) the time to receive as many bytes as the chunks over a
//         loopback TCP socket from a process on those CPUs, read and discarded: what
//         receiving them costs at the least, without HTTP/2 or gRPC framing.
// Prints one JSON line: {"rows", "row_bytes", "threads", "warm": [...], "cold": [...],
// "one": [...], "recv": [...], "sums": {field: [present, sum]}}; a double's sum is that of its bit
// patterns (mod 2^64), so the order rows are summed in does not matter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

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

namespace {

// The library's quote row, field for field, so that as many bytes are written and touched.
struct alignas(64) Row {
    std::int32_t ms_of_day = 0;
    std::int32_t bid_size = 0;
    std::optional<std::int32_t> bid_exchange;
    double bid = 0.0;
    std::optional<std::int32_t> bid_condition;
    std::int32_t ask_size = 0;
    std::optional<std::int32_t> ask_exchange;
    double ask = 0.0;
    std::optional<std::int32_t> ask_condition;
    std::int32_t date = 0;
    std::int32_t expiration = 0;
    double strike = 0.0;
    char32_t right = 0;
};

enum class Field { Skip, MsOfDay, BidSize, BidExchange, Bid, BidCondition, AskSize, AskExchange, Ask, AskCondition,
                   Date, Expiration, Strike, Right };

Field field_of(std::string_view h) {
    static constexpr std::pair<std::string_view, Field> names[] = {
        {"ms_of_day", Field::MsOfDay}, {"bid_size", Field::BidSize}, {"bid_exchange", Field::BidExchange},
        {"bid", Field::Bid}, {"bid_condition", Field::BidCondition}, {"ask_size", Field::AskSize},
        {"ask_exchange", Field::AskExchange}, {"ask", Field::Ask}, {"ask_condition", Field::AskCondition},
        {"date", Field::Date}, {"expiration", Field::Expiration}, {"strike", Field::Strike}, {"right", Field::Right}};
    for (const auto& [name, f] : names)
        if (name == h) return f;
    return Field::Skip;
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};

double price_f64(std::int32_t v, std::int32_t type) {
    if (type == 0) return 0.0;
    return type < 10 ? double(v) / kPow10[10 - type] : double(v) * kPow10[type - 10];
}

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool more() const { return p < end; }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; p < end; shift += 7) {
            const std::uint8_t b = *p++;
            v |= std::uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        return v;
    }
    Reader sub() {
        const std::size_t n = varint();
        Reader r{p, p + n};
        p += n;
        return r;
    }
    void skip(std::uint32_t wire) {
        if (wire == 0) varint();
        else if (wire == 2) sub();
        else if (wire == 1) p += 8;
        else if (wire == 5) p += 4;
    }
};

// One cell into its field: Number, Price, Text or Null (anything else leaves the default).
void store(Row& row, Field f, Reader cell) {
    std::int64_t number = 0;
    std::int32_t pv = 0, pt = 0;
    std::string_view text;
    bool is_null = false;
    while (cell.more()) {
        const std::uint64_t key = cell.varint();
        switch (key) {
            case (1 << 3) | 2: {
                Reader t = cell.sub();
                text = {reinterpret_cast<const char*>(t.p), std::size_t(t.end - t.p)};
                break;
            }
            case (2 << 3) | 0: number = std::int64_t(cell.varint()); break;
            case (3 << 3) | 2: {
                Reader pr = cell.sub();
                while (pr.more()) {
                    const std::uint64_t k = pr.varint();
                    if (k == ((1 << 3) | 0)) pv = std::int32_t(pr.varint());
                    else if (k == ((2 << 3) | 0)) pt = std::int32_t(pr.varint());
                    else pr.skip(std::uint32_t(k & 7));
                }
                number = 0;
                break;
            }
            case (5 << 3) | 0: cell.varint(); is_null = true; break;
            default: cell.skip(std::uint32_t(key & 7));
        }
    }
    const auto i32 = std::int32_t(number);
    switch (f) {
        case Field::Skip: break;
        case Field::MsOfDay: row.ms_of_day = i32; break;
        case Field::BidSize: row.bid_size = i32; break;
        case Field::AskSize: row.ask_size = i32; break;
        case Field::Date: row.date = i32; break;
        case Field::Expiration: row.expiration = i32; break;
        case Field::BidExchange: if (!is_null) row.bid_exchange = i32; break;
        case Field::BidCondition: if (!is_null) row.bid_condition = i32; break;
        case Field::AskExchange: if (!is_null) row.ask_exchange = i32; break;
        case Field::AskCondition: if (!is_null) row.ask_condition = i32; break;
        case Field::Bid: row.bid = price_f64(pv, pt); break;
        case Field::Ask: row.ask = price_f64(pv, pt); break;
        case Field::Strike: row.strike = price_f64(pv, pt); break;
        case Field::Right: row.right = text.empty() ? 0 : char32_t(text[0]); break;
    }
}

struct Decoder {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<std::uint8_t> table;
    std::vector<Field> fields;
    ~Decoder() { ZSTD_freeDCtx(dctx); }

    // The chunk's rows into `out` (null: only counted); returns their count.
    std::size_t decode(std::string_view chunk, Row* out) {
        Reader msg{reinterpret_cast<const std::uint8_t*>(chunk.data()),
                   reinterpret_cast<const std::uint8_t*>(chunk.data()) + chunk.size()};
        Reader data{nullptr, nullptr};
        std::size_t original = 0;
        bool zstd = false;
        while (msg.more()) {
            const std::uint64_t key = msg.varint();
            if (key == ((1 << 3) | 2)) data = msg.sub();
            else if (key == ((3 << 3) | 0)) original = msg.varint();
            else if (key == ((2 << 3) | 2)) {
                Reader cd = msg.sub();
                while (cd.more()) {
                    const std::uint64_t k = cd.varint();
                    if (k == ((1 << 3) | 0)) zstd = cd.varint() == 1;
                    else cd.skip(std::uint32_t(k & 7));
                }
            } else msg.skip(std::uint32_t(key & 7));
        }
        Reader t = data;
        if (zstd) {
            if (table.size() < original) table.resize(original);
            const std::size_t n = ZSTD_decompressDCtx(dctx, table.data(), table.size(), data.p, std::size_t(data.end - data.p));
            if (ZSTD_isError(n)) {
                std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(n));
                std::exit(1);
            }
            t = Reader{table.data(), table.data() + n};
        }
        fields.clear();
        std::size_t rows = 0;
        while (t.more()) {
            const std::uint64_t key = t.varint();
            if (key == ((1 << 3) | 2)) {
                Reader h = t.sub();
                fields.push_back(field_of({reinterpret_cast<const char*>(h.p), std::size_t(h.end - h.p)}));
            } else if (key == ((2 << 3) | 2)) {
                Reader r = t.sub();
                if (out != nullptr) {
                    Row& row = *::new (out + rows) Row{};
                    std::size_t col = 0;
                    while (r.more()) {
                        const std::uint64_t k = r.varint();
                        if (k != ((1 << 3) | 2)) {
                            r.skip(std::uint32_t(k & 7));
                            continue;
                        }
                        Reader cell = r.sub();
                        if (col < fields.size()) store(row, fields[col], cell);
                        ++col;
                    }
                }
                ++rows;
            } else t.skip(std::uint32_t(key & 7));
        }
        return rows;
    }
};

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

    std::vector<double> warm, cold, one, recv;
    Row* kept = map_rows(row_bytes);
    std::memset(static_cast<void*>(kept), 0, row_bytes);
    for (int r = 0; r < rounds; ++r) {
        warm.push_back(decode_all(decoders, sent, places, kept));
        const auto started = Clock::now();
        decoders[0].decode(sent.back(), kept + places.back());
        one.push_back(std::chrono::duration<double>(Clock::now() - started).count());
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
    std::printf("{\"rows\": %zu, \"row_bytes\": %zu, \"threads\": %zu, \"warm\": %s, \"cold\": %s, \"one\": %s, \"recv\": %s,"
                " \"sums\": {%s}}\n",
                total_rows, sizeof(Row), decoders.size(), list(warm).c_str(), list(cold).c_str(), list(one).c_str(),
                list(recv).c_str(),
                sums.c_str());
    return 0;
}
