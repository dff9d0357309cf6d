// Decode benchmark: realistic zstd-compressed option quote and trade-quote chunks near the
// default message size, in the server's full layout (the contract columns root,
// expiration, strike and right on every row), decoded into tick records, against zstd
// decompression alone. Two more quote sets send the contract columns first (then the
// quote, an extra price_type column and the date): one with every cell present, one
// where about half the rows carry a Null cell or a "no price".
//
//   decode generate DIR   writes DIR/<set>.chunks for each data set
//   decode measure DIR    prints one JSON line per data set with rows/s figures
//
// A .chunks file is a sequence of (u32 little-endian length, serialized ResponseData).
// bench/run.py drives both steps and the pure-Python reference.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/proto/wire.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "generate") != 0 && std::strcmp(argv[1], "measure") != 0)) {
        std::fprintf(stderr, "usage: %s generate|measure DIR\n", argv[0]);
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
