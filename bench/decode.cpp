// Decode benchmark: realistic zstd-compressed option quote and trade-quote chunks near the
// default message size, in the server's full layout (the contract columns root,
// expiration, strike and right on every row), decoded into tick records, against zstd
// decompression alone. Two more quote sets send the contract columns first (then the
// quote, an extra price_type column and the date): one with every cell present, one
// where about half the rows carry a Null cell or a "no price".
//
//   decode generate DIR   writes DIR/<set>.chunks for each data set
//   decode measure DIR    prints one JSON line per data set with rows/s figures
//   decode chunks FILE ROUNDS
//                         the library's chunk decode against the floor's (quote_floor.hpp),
//                         on one thread, over the option quote chunks of FILE (as
//                         bench/pull_reference reads them): each chunk sent decoded by both
//                         in turn into its warm place, the order swapped every chunk; per
//                         round the median time of a chunk for each. Prints one JSON line:
//                         {"chunks", "rows", "library": [...], "floor": [...], "differing_rows"},
//                         the last the rows where the two decodes differ in any field.
//
// A .chunks file is a sequence of (u32 little-endian length, serialized ResponseData).
// bench/run.py drives the first two steps and the pure-Python reference; python_road.py
// the third.
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/proto/wire.hpp"
#include "corvexa/orva/stream/row_places.hpp"
#include "quote_floor.hpp"

namespace {

using namespace corvexa::orva;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRowsPerSet = 1'000'000;
// Decompressed chunks stay just under the 4 MiB default cap.
constexpr std::size_t kChunkTarget = decode::DEFAULT_MAX_MESSAGE_SIZE - 64 * 1024;

void put_len(Bytes& out, std::uint32_t field, const Bytes& body) {
    wire::put_key(out, field, wire::WireType::LengthDelimited);
    wire::put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// Cells, encoded as DataValue bodies.
Bytes null_cell() {
    Bytes b;
    wire::put_key(b, 5, wire::WireType::Varint);
    wire::put_varint(b, 0);
    return b;
}
Bytes number(std::int64_t v) {
    Bytes b;
    wire::put_key(b, 2, wire::WireType::Varint);
    wire::put_varint(b, static_cast<std::uint64_t>(v));
    return b;
}
Bytes price(std::int32_t value, std::int32_t type) {
    Bytes p;
    wire::put_key(p, 1, wire::WireType::Varint);
    wire::put_varint(p, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    wire::put_key(p, 2, wire::WireType::Varint);
    wire::put_varint(p, static_cast<std::uint64_t>(type));
    Bytes b;
    put_len(b, 3, p);
    return b;
}

Bytes text(std::string_view v) {
    Bytes b;
    wire::put_bytes(b, 1, v);
    return b;
}

// The contract columns the server sends on every row of a single-contract pull.
void put_contract(Bytes& row) {
    for (const Bytes& c : {text("SPX"), number(20240719), price(5'500'000, 7), text("C")}) put_len(row, 1, c);
}

// One row of a moving market: times advance, the mid walks, sizes and venues vary.
struct Market {
    std::mt19937_64 rng{20240701};  // NOLINT(bugprone-random-generator-seed): the same data every run
    std::int64_t ms = 34'200'000;
    std::int32_t mid = 1'523'400;  // price type 8: 15234.00
    std::int64_t sequence = 1'000'000;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // The quote side: ms_of_day, bid_size, bid_exchange, bid, bid_condition and the same
    // four for the ask.
    std::vector<Bytes> quote_side() {
        ms += pick(0, 40);
        mid += pick(-3, 3);
        const int spread = pick(1, 6);
        return {number(ms), number(pick(1, 50) * 100), number(pick(1, 70)), price(mid - spread, 8),
                number(pick(0, 2)), number(pick(1, 50) * 100), number(pick(1, 70)), price(mid + spread, 8),
                number(pick(0, 2))};
    }

    Bytes quote_cells() {
        Bytes row;
        for (const Bytes& c : quote_side()) put_len(row, 1, c);
        put_len(row, 1, number(20240701));
        put_contract(row);
        return row;
    }

    // The contract first, then the quote side, price_type and the date; with `sparse`,
    // about half the rows have a size, exchange or condition left out (Null) or a side
    // with no price.
    Bytes contract_first(bool sparse) {
        std::vector<Bytes> side = quote_side();
        if (sparse && pick(0, 1) == 1) {
            static constexpr int kNullable[] = {1, 2, 4, 5, 6, 8};
            if (pick(0, 9) < 7) side[static_cast<std::size_t>(kNullable[pick(0, 5)])] = null_cell();
            else side[pick(0, 1) == 0 ? 3 : 7] = price(0, 0);
        }
        Bytes row;
        put_contract(row);
        for (const Bytes& c : side) put_len(row, 1, c);
        put_len(row, 1, number(8));
        put_len(row, 1, number(20240701));
        return row;
    }
    Bytes contract_first_cells() { return contract_first(false); }
    Bytes sparse_cells() { return contract_first(true); }

    Bytes trade_quote_cells() {
        ms += pick(0, 120);
        mid += pick(-3, 3);
        const int spread = pick(1, 6);
        Bytes row;
        for (const Bytes& c : {number(ms), number(++sequence), number(255), number(255), number(255), number(255),
                               number(pick(0, 1) ? 0 : pick(1, 120)), number(pick(1, 20) * 100), number(pick(1, 70)),
                               price(mid + pick(-spread, spread), 8), number(pick(0, 3)), number(0), number(0),
                               number(0), number(ms - pick(0, 30)), number(pick(1, 50) * 100), number(pick(1, 70)),
                               price(mid - spread, 8), number(pick(0, 2)), number(pick(1, 50) * 100),
                               number(pick(1, 70)), price(mid + spread, 8), number(pick(0, 2))})
            put_len(row, 1, c);
        put_len(row, 1, number(20240701));
        put_contract(row);
        return row;
    }
};

struct DataSet {
    const char* name;
    std::vector<std::string> headers;
    Bytes (Market::*cells)();
};

const DataSet kQuote{"quote",
                     {"ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size", "ask_exchange", "ask",
                      "ask_condition", "date", "root", "expiration", "strike", "right"},
                     &Market::quote_cells};
const DataSet kTradeQuote{"trade_quote",
                          {"ms_of_day", "sequence", "ext_condition1", "ext_condition2", "ext_condition3",
                           "ext_condition4", "condition", "size", "exchange", "price", "condition_flags", "price_flags",
                           "volume_type", "records_back", "quote_ms_of_day", "bid_size", "bid_exchange", "bid",
                           "bid_condition", "ask_size", "ask_exchange", "ask", "ask_condition", "date", "root",
                           "expiration", "strike", "right"},
                          &Market::trade_quote_cells};
const std::vector<std::string> kContractFirstHeaders{
    "root",         "expiration", "strike",       "right", "ms_of_day",     "bid_size",   "bid_exchange", "bid",
    "bid_condition", "ask_size",  "ask_exchange", "ask",   "ask_condition", "price_type", "date"};
const DataSet kQuoteContractFirst{"quote_contract_first", kContractFirstHeaders, &Market::contract_first_cells};
const DataSet kQuoteSparse{"quote_sparse", kContractFirstHeaders, &Market::sparse_cells};

Bytes response_data(const Bytes& table) {
    Bytes compressed(ZSTD_compressBound(table.size()));
    const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), table.data(), table.size(), 3);
    compressed.resize(n);
    Bytes cd;
    wire::put_key(cd, 1, wire::WireType::Varint);
    wire::put_varint(cd, 1);
    Bytes out;
    wire::put_bytes(out, 1, std::string_view(reinterpret_cast<const char*>(compressed.data()), compressed.size()));
    put_len(out, 2, cd);
    wire::put_key(out, 3, wire::WireType::Varint);
    wire::put_varint(out, table.size());
    return out;
}

void generate(const DataSet& set, const std::filesystem::path& path) {
    Market market;
    std::ofstream file(path, std::ios::binary);
    std::size_t rows = 0;
    while (rows < kRowsPerSet) {
        Bytes table;
        for (const auto& h : set.headers) wire::put_bytes(table, 1, h);
        while (rows < kRowsPerSet) {
            const Bytes row = (market.*set.cells)();
            if (table.size() + row.size() + 8 > kChunkTarget) break;
            put_len(table, 2, row);
            ++rows;
        }
        const Bytes chunk = response_data(table);
        const auto len = static_cast<std::uint32_t>(chunk.size());
        file.write(reinterpret_cast<const char*>(&len), 4);
        file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
}

std::vector<proto::ResponseData> load(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<proto::ResponseData> chunks;
    std::uint32_t len = 0;
    while (file.read(reinterpret_cast<char*>(&len), 4)) {
        Bytes b(len);
        file.read(reinterpret_cast<char*>(b.data()), len);
        auto r = proto::decode_response_data(b);
        if (!r) {
            std::fprintf(stderr, "bad chunk file %s: %s\n", path.c_str(), r.error().display().c_str());
            std::exit(1);
        }
        chunks.push_back(std::move(*r));
    }
    return chunks;
}

// Best of `rounds` wall-clock runs of `body` over all chunks, in seconds; `setup` runs
// before each, untimed.
template <class Body, class Setup = void (*)()>
double best_seconds(int rounds, Body&& body, Setup&& setup = [] {}) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        setup();
        const auto t0 = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

template <class T>
void measure(const DataSet& set, const std::filesystem::path& path) {
    const auto chunks = load(path);
    std::size_t rows = 0;
    std::size_t raw_bytes = 0, wire_bytes = 0;
    for (const auto& c : chunks) {
        raw_bytes += static_cast<std::size_t>(c.original_size);
        wire_bytes += c.compressed_data.size();
    }

    Bytes out(decode::DEFAULT_MAX_MESSAGE_SIZE);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::size_t sink = 0;
    const double zstd_s = best_seconds(5, [&] {
        for (const auto& c : chunks)
            sink += ZSTD_decompressDCtx(dctx, out.data(), out.size(), c.compressed_data.data(), c.compressed_data.size());
    });
    ZSTD_freeDCtx(dctx);

    // Decompression and the table's headers and row boundaries, without the rows.
    // The transport hands each chunk over owned; the copies are made outside the timing.
    std::vector<proto::ResponseData> owned;
    const auto copy_chunks = [&] { owned = chunks; };
    decode::ChunkView view;
    const double table_s = best_seconds(
        5,
        [&] {
            for (auto& c : owned)
                sink += decode::decode_chunk_view(std::move(c), decode::DEFAULT_MAX_MESSAGE_SIZE, view) ? 1 : 0;
        },
        copy_chunks);
    // What a stream collection does per chunk: size check, decompression, table read,
    // row decode into records.
    const double decode_s = best_seconds(5, [&] {
        rows = 0;
        for (auto& c : owned) {
            auto ticks = stream::decode_chunk_rows<T>(std::move(c), decode::DEFAULT_MAX_MESSAGE_SIZE, view);
            if (!ticks) {
                std::fprintf(stderr, "decode failed: %s\n", ticks.error().display().c_str());
                std::exit(1);
            }
            rows += ticks->size();
            sink += static_cast<std::size_t>(ticks->back().ms_of_day);
        }
    }, copy_chunks);
    std::printf(
        "{\"set\": \"%s\", \"rows\": %zu, \"chunks\": %zu, \"decompressed_bytes\": %zu, \"compressed_bytes\": %zu, "
        "\"decode_rows_per_s\": %.0f, \"zstd_rows_per_s\": %.0f, \"decode_s\": %.6f, \"table_s\": %.6f, "
        "\"zstd_s\": %.6f, \"sink\": %zu}\n",
        set.name, rows, chunks.size(), raw_bytes, wire_bytes, rows / decode_s, rows / zstd_s, decode_s, table_s, zstd_s,
        sink);
}

// Whether the library's row and the floor's hold the same value in every field.
bool same_row(const corvexa::kvbe::QuoteTick& a, const quote_floor::Row& b) {
    return a.ms_of_day == b.ms_of_day && a.bid_size == b.bid_size && a.bid_exchange == b.bid_exchange &&
           std::bit_cast<std::uint64_t>(a.bid) == std::bit_cast<std::uint64_t>(b.bid) &&
           a.bid_condition == b.bid_condition && a.ask_size == b.ask_size && a.ask_exchange == b.ask_exchange &&
           std::bit_cast<std::uint64_t>(a.ask) == std::bit_cast<std::uint64_t>(b.ask) &&
           a.ask_condition == b.ask_condition && a.date == b.date && a.expiration == b.expiration &&
           std::bit_cast<std::uint64_t>(a.strike) == std::bit_cast<std::uint64_t>(b.strike) && a.right == b.right;
}

template <class T>
T* warm_rows(std::size_t rows) {
    void* p = ::mmap(nullptr, rows * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    std::memset(p, 0, rows * sizeof(T));
    return static_cast<T*>(p);
}

std::string seconds_list(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

double median_of(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The library's chunk decode as a decode thread of a pull runs it (decode_apart into the
// chunk's place, through the thread's own view) against the floor's, chunk by chunk.
int compare_chunks(const char* path, int rounds) {
    using Quote = corvexa::kvbe::QuoteTick;
    std::ifstream in(path, std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    auto u32 = [&](std::size_t at) {
        if (at + 4 > file.size()) {
            std::fprintf(stderr, "%s: cut short at byte %zu\n", path, file.size());
            std::exit(2);
        }
        std::uint32_t v;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    const std::uint32_t distinct = u32(0), count = u32(4);
    std::vector<std::string_view> raw;
    std::vector<proto::ResponseData> messages;
    for (std::size_t at = 8; raw.size() < distinct;) {
        const std::uint32_t n = u32(at);
        if (at + 4 + n > file.size()) {
            std::fprintf(stderr, "%s: cut short at byte %zu\n", path, file.size());
            std::exit(2);
        }
        raw.emplace_back(file.data() + at + 4, n);
        auto m = proto::decode_response_data(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.back().data()), n));
        if (!m) {
            std::fprintf(stderr, "%s: chunk %zu: %s\n", path, raw.size() - 1, m.error().display().c_str());
            std::exit(1);
        }
        messages.push_back(std::move(*m));
        at += 4 + n;
    }
    if (distinct == 0 || count == 0) {
        std::fprintf(stderr, "%s: no chunks\n", path);
        return 2;
    }

    quote_floor::Decoder floor;
    std::size_t largest = 0;
    for (const auto c : raw) largest = std::max(largest, quote_floor::Decoder::announced(c));
    floor.prepare(largest);
    std::vector<std::size_t> places;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        places.push_back(total);
        total += floor.decode(raw[i % distinct], nullptr);
    }
    decode::ChunkView view;
    if (auto first = decode::decode_chunk_view_in_place(messages[0], decode::DEFAULT_MAX_MESSAGE_SIZE, view); !first) {
        std::fprintf(stderr, "%s: %s\n", path, first.error().display().c_str());
        return 1;
    }
    stream::HeaderList headers;
    (void)headers.fix(view.table().headers());
    Quote* library_rows = warm_rows<Quote>(total);
    quote_floor::Row* floor_rows = warm_rows<quote_floor::Row>(total);

    std::vector<double> library, floor_times;
    const auto timed = [](auto&& body) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> lib_each, floor_each;
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto& m = messages[i % distinct];
            const auto by_library = [&] {
                // The places of one chunk: index 0 is placed at once, from where its rows go.
                stream::RowPlaces one_place;
                one_place.open(library_rows + places[i], sizeof(Quote), total - places[i], total - places[i]);
                auto d = stream::TypedCollect<Quote>::decode_apart(m, decode::DEFAULT_MAX_MESSAGE_SIZE, headers, 0,
                                                                   view, &one_place);
                if (d.failure || !d.placed) {
                    std::fprintf(stderr, "the library's decode of chunk %u failed or was not placed%s%s\n", i,
                                 d.failure ? ": " : "", d.failure ? d.failure->display().c_str() : "");
                    std::exit(1);
                }
            };
            const auto by_floor = [&] { floor.decode(raw[i % distinct], floor_rows + places[i]); };
            if (i % 2 == 0) {
                lib_each.push_back(timed(by_library));
                floor_each.push_back(timed(by_floor));
            } else {
                floor_each.push_back(timed(by_floor));
                lib_each.push_back(timed(by_library));
            }
        }
        library.push_back(median_of(lib_each));
        floor_times.push_back(median_of(floor_each));
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < total; ++i) differing += same_row(library_rows[i], floor_rows[i]) ? 0 : 1;
    std::printf("{\"chunks\": %u, \"rows\": %zu, \"library\": %s, \"floor\": %s, \"differing_rows\": %zu}\n", count,
                total, seconds_list(library).c_str(), seconds_list(floor_times).c_str(), differing);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "chunks") == 0) {
        int rounds = 0;
        const std::string_view text = argv[3];
        if (std::from_chars(text.data(), text.data() + text.size(), rounds).ec != std::errc{} || rounds < 1) {
            std::fprintf(stderr, "ROUNDS must be a positive count, not '%s'\n", argv[3]);
            return 2;
        }
        return compare_chunks(argv[2], rounds);
    }
    if (argc != 3 || (std::strcmp(argv[1], "generate") != 0 && std::strcmp(argv[1], "measure") != 0)) {
        std::fprintf(stderr, "usage: %s generate|measure DIR, or %s chunks FILE ROUNDS\n", argv[0], argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[2];
    if (std::strcmp(argv[1], "generate") == 0) {
        std::filesystem::create_directories(dir);
        for (const DataSet* set : {&kQuote, &kTradeQuote, &kQuoteContractFirst, &kQuoteSparse})
            generate(*set, dir / (std::string(set->name) + ".chunks"));
        return 0;
    }
    measure<corvexa::kvbe::QuoteTick>(kQuote, dir / "quote.chunks");
    measure<corvexa::kvbe::TradeQuoteTick>(kTradeQuote, dir / "trade_quote.chunks");
    measure<corvexa::kvbe::QuoteTick>(kQuoteContractFirst, dir / "quote_contract_first.chunks");
    measure<corvexa::kvbe::QuoteTick>(kQuoteSparse, dir / "quote_sparse.chunks");
    return 0;
}
