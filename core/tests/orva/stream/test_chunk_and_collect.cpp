// Chunk-at-a-time decoding with the header rule, column presence of a chunk, the typed
// collection of a whole stream from an in-memory source, and the arrival-order
// collection against the reading it replaces: every chunk's rows concatenated into one
// table (first non-empty header list) and decoded once at the end, which must give the
// same rows, columns, symbols and error texts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>

#include "corvexa/orva/client/read_ahead.hpp"
#include "corvexa/orva/client/typed_rows.hpp"
#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/shard/merge.hpp"
#include "corvexa/orva/stream/arrival_order_collect.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/collect_response_stream.hpp"
#include "corvexa/orva/stream/parallel_collect.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/release_pages.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::kvbe;
using namespace corvexa::orva;
using namespace corvexa::orva::stream;
using namespace corvexa::orva::test;
using namespace std::chrono_literals;

namespace {

proto::ResponseData chunk_of(const DataTable& t) { return zstd_chunk(encode(t)); }

// Chunks in order, then optionally a failure, then the end.
struct MemorySource {
    std::deque<proto::ResponseData> chunks;
    std::optional<Error> failure;
    std::size_t cap = 4'194'304;

    Result<std::optional<proto::ResponseData>> next() {
        if (chunks.empty()) {
            if (failure) return std::unexpected(*std::exchange(failure, std::nullopt));
            return std::nullopt;
        }
        auto c = std::move(chunks.front());
        chunks.pop_front();
        return c;
    }
    std::size_t max_message_size() const { return cap; }
};

std::vector<DataValue> quote_row(std::int64_t ms, std::string root = "") {
    std::vector<DataValue> r{num(ms), px(100, 10), px(101, 10)};
    if (!root.empty()) r.push_back(txt(std::move(root)));
    return r;
}

const std::vector<std::string> kQuoteHeaders{"ms_of_day", "bid", "ask"};
const std::vector<std::string> kRootHeaders{"ms_of_day", "bid", "ask", "root"};

}  // namespace

TEST(ChunkHeaders, FirstNonEmptyListIsKeptAndDriftIsReported) {
    std::optional<std::vector<std::string>> expected;
    ASSERT_TRUE(decode_chunk_checked(chunk_of(table({}, {})), 4096, expected, 0));
    EXPECT_FALSE(expected);
    ASSERT_TRUE(decode_chunk_checked(chunk_of(table({"ms_of_day", "bid", "ask"}, {})), 4096, expected, 1));
    ASSERT_TRUE(expected);
    auto headerless = decode_chunk_checked(chunk_of(table({}, {quote_row(1)})), 4096, expected, 2);
    ASSERT_TRUE(headerless);
    EXPECT_TRUE(headerless->headers.empty());

    const std::vector<std::vector<std::string>> drifts = {
        {"ms_of_day", "bid"}, {"ms_of_day", "ask", "bid"}, {"ms_of_day", "Bid", "ask"}, {"ms_of_day", "bid", "ask", "x"}};
    for (const auto& h : drifts) {
        auto r = decode_chunk_checked(chunk_of(table(h, {})), 4096, expected, 3);
        ASSERT_FALSE(r);
        ASSERT_NE(decode::decode_error_of(r.error()), nullptr);
    }
    auto r = decode_chunk_checked(chunk_of(table({"ms_of_day", "bid"}, {})), 4096, expected, 3);
    EXPECT_EQ(r.error().display(),
              "decode failed (codec: chunk 3 headers drifted from first-chunk schema; first: [ms_of_day,bid,ask]; "
              "chunk: [ms_of_day,bid]): chunk 3 headers drifted from first-chunk schema; first: [ms_of_day,bid,ask]; "
              "chunk: [ms_of_day,bid]");
    EXPECT_EQ(*expected, (std::vector<std::string>{"ms_of_day", "bid", "ask"}));

    // A failed decode leaves the slot untouched.
    std::optional<std::vector<std::string>> fresh;
    auto bad = plain_chunk({0x0A, 0x05});
    EXPECT_FALSE(decode_chunk_checked(std::move(bad), 4096, fresh, 0));
    EXPECT_FALSE(fresh);
    // decode_chunk applies no rule.
    EXPECT_TRUE(decode_chunk(chunk_of(table({"anything"}, {})), 4096));
}

TEST(ResponseSymbol, OneForAllRowsOnePerRowOrNone) {
    auto symbol_of = [](const DataTable& t) { return with_response_symbol(ColumnPresence{}, t); };
    EXPECT_EQ(symbol_of(table({"root", "x"}, {{txt("ABC"), num(1)}, {txt("ABC")}})).single_symbol, "ABC");
    EXPECT_EQ(symbol_of(table({"symbol"}, {})).single_symbol, "");
    EXPECT_EQ(symbol_of(table({"root"}, {{txt("A")}, {txt("B")}, {}})).row_symbols,
              (std::vector<std::string>{"A", "B", ""}));
    // A first row without text still gives per-row symbols when a later row has one.
    EXPECT_EQ(symbol_of(table({"root"}, {{null()}, {txt("B")}})).row_symbols, (std::vector<std::string>{"", "B"}));
    for (const DataTable& none : {table({"root"}, {{null()}, {num(3)}}), table({"x"}, {{txt("A")}})}) {
        const ColumnPresence p = symbol_of(none);
        EXPECT_FALSE(p.single_symbol || p.row_symbols);
    }
}

TEST(ChunkColumns, PresenceAndResponseSymbol) {
    auto p = chunk_columns<QuoteTick>(table(kRootHeaders, {quote_row(1, "SPY"), quote_row(2, "SPY")}));
    EXPECT_EQ(p.columns, (std::vector<std::string>{"ms_of_day", "bid", "ask"}));
    EXPECT_EQ(p.single_symbol, "SPY");
    EXPECT_FALSE(p.row_symbols);

    p = chunk_columns<QuoteTick>(table(kRootHeaders, {quote_row(1, "SPY"), quote_row(2, "QQQ")}));
    EXPECT_EQ(p.row_symbols, (std::vector<std::string>{"SPY", "QQQ"}));
    EXPECT_FALSE(p.single_symbol);

    p = chunk_columns<QuoteTick>(table(kQuoteHeaders, {quote_row(1)}));
    EXPECT_FALSE(p.single_symbol || p.row_symbols);

    p = chunk_columns<QuoteTick>(table(kRootHeaders, {}));
    EXPECT_EQ(p.single_symbol, "");

    p = chunk_columns<OptionContract>(table({"root", "strike"}, {{txt("SPY"), num(1)}}));
    EXPECT_TRUE(p.contains("symbol"));
    EXPECT_FALSE(p.single_symbol || p.row_symbols);
}

TEST(TypedCollection, WholeStreamWithHeaderlessChunksAndRoots) {
    MemorySource src;
    src.chunks.push_back(chunk_of(table(kRootHeaders, {quote_row(1, "ABC"), quote_row(2, "ABC")})));
    src.chunks.push_back(chunk_of(table({}, {quote_row(3, "ABC")})));
    src.chunks.push_back(chunk_of(table(kRootHeaders, {quote_row(4, "XYZ")})));
    bool rows_seen = false;
    auto band = collect_stream_typed<QuoteTick>(std::move(src), rows_seen);
    ASSERT_TRUE(band) << band.error().display();
    EXPECT_TRUE(rows_seen);
    EXPECT_EQ(band->headers, kRootHeaders);
    ASSERT_EQ(band->rows.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(band->rows[i].ms_of_day, i + 1);
    EXPECT_EQ(band->root.state, (decltype(band->root.state){RootColumn::PerRow{{"ABC", "ABC", "ABC", "XYZ"}}}));
}

TEST(TypedCollection, EdgeCases) {
    bool rows_seen = false;
    auto empty = collect_stream_typed<QuoteTick>(MemorySource{}, rows_seen);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->headers.empty() && empty->rows.empty());
    EXPECT_TRUE(std::holds_alternative<RootColumn::Unset>(empty->root.state));
    EXPECT_FALSE(rows_seen);

    MemorySource headers_only;
    headers_only.chunks.push_back(chunk_of(table(kQuoteHeaders, {})));
    auto band = collect_stream_typed<QuoteTick>(std::move(headers_only), rows_seen);
    ASSERT_TRUE(band);
    EXPECT_EQ(band->headers, kQuoteHeaders);
    EXPECT_FALSE(rows_seen);

    // Uniform roots over two chunks; no root column keeps Unset even with symbols later.
    MemorySource uniform;
    uniform.chunks.push_back(chunk_of(table(kRootHeaders, {quote_row(1, "ABC")})));
    uniform.chunks.push_back(chunk_of(table(kRootHeaders, {quote_row(2, "ABC")})));
    band = collect_stream_typed<QuoteTick>(std::move(uniform), rows_seen);
    EXPECT_EQ(band->root.state, (decltype(band->root.state){RootColumn::Uniform{"ABC"}}));

    MemorySource no_root;
    no_root.chunks.push_back(chunk_of(table(kQuoteHeaders, {quote_row(1)})));
    no_root.chunks.push_back(chunk_of(table({}, {quote_row(2, "ABC")})));
    band = collect_stream_typed<QuoteTick>(std::move(no_root), rows_seen);
    EXPECT_TRUE(std::holds_alternative<RootColumn::Unset>(band->root.state));

    // Drift at the third chunk: index 2, no rows, rows_seen already true.
    MemorySource drift;
    drift.chunks.push_back(chunk_of(table(kQuoteHeaders, {quote_row(1)})));
    drift.chunks.push_back(chunk_of(table({}, {quote_row(2)})));
    drift.chunks.push_back(chunk_of(table({"ms_of_day", "bid"}, {})));
    rows_seen = false;
    auto failed = collect_stream_typed<QuoteTick>(std::move(drift), rows_seen);
    ASSERT_FALSE(failed);
    const auto* d = decode::decode_error_of(failed.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::get<decode::DecodeError::ChunkHeaderDrift>(d->v).chunk_index, 2u);
    EXPECT_TRUE(rows_seen);

    // A first chunk with rows but no headers fails on the required header; without rows it folds.
    MemorySource headerless;
    headerless.chunks.push_back(chunk_of(table({}, {quote_row(1)})));
    failed = collect_stream_typed<QuoteTick>(std::move(headerless), rows_seen);
    EXPECT_EQ(decode::decode_error_of(failed.error())->display(),
              "required column `ms_of_day` missing from 1-row DataTable; available headers: ");

    // A stream failure after rows: the stream's error, no rows.
    MemorySource broken;
    broken.chunks.push_back(chunk_of(table(kQuoteHeaders, {quote_row(1)})));
    broken.failure = Error::timeout(5);
    rows_seen = false;
    failed = collect_stream_typed<QuoteTick>(std::move(broken), rows_seen);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Timeout>());
    EXPECT_TRUE(rows_seen);

    // Chunks are decoded under the source's cap.
    MemorySource capped;
    capped.cap = 10;
    capped.chunks.push_back(chunk_of(table(kQuoteHeaders, {quote_row(1)})));
    failed = collect_stream_typed<QuoteTick>(std::move(capped), rows_seen);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<Error::Decompress>());
}

TEST(TypedCollection, FoldChunkTakesDecodedTables) {
    TypedCollect<OptionContract> c;
    ASSERT_TRUE(c.fold_chunk(table({"root", "strike"}, {{txt("A"), num(1)}})));
    ASSERT_TRUE(c.fold_chunk(table({}, {{txt("B"), num(2)}})));
    EXPECT_EQ(c.chunk_count(), 2u);
    auto band = std::move(c).finish();
    ASSERT_EQ(band.rows.size(), 2u);
    EXPECT_EQ(band.rows[1].symbol, "B");
    EXPECT_EQ(band.root.state, (decltype(band.root.state){RootColumn::PerRow{{"A", "B"}}}));
}

// Large pulls are held in several segments and put together at the end: order, the
// per-row symbols (whose row numbers count across segments) and a rejected chunk that
// leaves the rows held as they were, for a row type whose pages are handed back while
// moving and for one with texts, whose are not.
TEST(TypedCollection, ManySegmentsKeepOrderSymbolsAndFailures) {
    constexpr int kChunk = 40'000, kChunks = 5;  // more than two segments of either type
    TypedCollect<QuoteTick> quotes;
    TypedCollect<OptionContract> contracts;
    for (int c = 0; c < kChunks; ++c) {
        std::vector<std::vector<DataValue>> q, o;
        for (int i = 0; i < kChunk; ++i) {
            const int n = c * kChunk + i;
            q.push_back(quote_row(n, c < 2 ? "ABC" : "XYZ"));
            o.push_back({txt(c < 2 ? "ABC" : "XYZ"), num(n)});
        }
        ASSERT_TRUE(quotes.fold_chunk(table(kRootHeaders, q)));
        ASSERT_TRUE(contracts.fold_chunk(table({"root", "strike"}, o)));
        if (c == 2) {
            const std::size_t held = quotes.row_count();
            const std::vector<DataValue> bad{txt("bad"), px(1, 10), px(1, 10), txt("XYZ")};
            EXPECT_FALSE(quotes.fold_chunk(table(kRootHeaders, {quote_row(0, "XYZ"), bad})));
            EXPECT_EQ(quotes.row_count(), held);
        }
    }
    constexpr std::size_t kTotal = std::size_t{kChunk} * kChunks;
    auto q = std::move(quotes).finish();
    auto o = std::move(contracts).finish();
    ASSERT_EQ(q.rows.size(), kTotal);
    ASSERT_EQ(o.rows.size(), kTotal);
    for (std::size_t i = 0; i < kTotal; ++i) {
        ASSERT_EQ(q.rows[i].ms_of_day, static_cast<std::int32_t>(i)) << i;
        ASSERT_EQ(o.rows[i].symbol, i < 2 * kChunk ? "ABC" : "XYZ") << i;
    }
    const auto* per_row = std::get_if<RootColumn::PerRow>(&q.root.state);
    ASSERT_NE(per_row, nullptr);
    ASSERT_EQ(per_row->symbols.size(), kTotal);
    EXPECT_EQ(per_row->symbols[2 * kChunk - 1], "ABC");
    EXPECT_EQ(per_row->symbols[2 * kChunk], "XYZ");
}

// The collection over the transport's stream and the sharded merge both take the
// collection's band as it is.
TEST(TypedCollection, BandsFitTheTransportAndTheMerge) {
    auto (*collect)(grpc::ServerStreaming, bool&, std::stop_token) -> asio::awaitable<Result<TypedBand<QuoteTick>>> =
        &collect_stream_typed<QuoteTick>;
    EXPECT_NE(collect, nullptr);

    std::vector<TypedBand<QuoteTick>> bands(2);
    for (int b = 0; b < 2; ++b) {
        TypedCollect<QuoteTick> c;
        ASSERT_TRUE(c.fold_chunk(table(kRootHeaders, {quote_row(b + 1, b ? "XYZ" : "ABC")})));
        bands[b] = std::move(c).finish();
    }
    auto merged = shard::merge_typed_in_order<QuoteTick>(std::move(bands));
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(merged->rows.size(), 2u);
    EXPECT_EQ(merged->presence.row_symbols, (std::vector<std::string>{"ABC", "XYZ"}));
}

TEST(RootColumnState, ChunkWithoutRowsChangesNothing) {
    const std::vector<Text> abc{Text{"ABC"}, Text{"ABC"}};
    for (RootColumn start : {RootColumn{}, RootColumn{RootColumn::Uniform{"ABC"}}, RootColumn{RootColumn::PerRow{{"A"}}}}) {
        RootColumn r = start;
        r.observe_chunk(3, {});
        EXPECT_EQ(r, start);
    }
    RootColumn r{RootColumn::Uniform{"ABC"}};
    r.observe_chunk(2, {});
    r.observe_chunk(2, runs_of(abc));
    EXPECT_EQ(r.state, (decltype(r.state){RootColumn::Uniform{"ABC"}}));
}

// A chunk is uniform when every row has no root or every row has the first row's text,
// whether or not they share bytes; its runs give back every row's text.
TEST(RootColumnState, UniformComparesEveryRowInFull) {
    const std::string long_a(40, 'a');
    std::string long_b = long_a;
    long_b.back() = 'b';
    const std::string spy = "SPY", spy_again = "SPY";
    const std::string_view spy_view = spy;
    const std::vector<std::tuple<const char*, std::vector<Text>, bool>> cases{
        {"no rows", {}, true},
        {"one row", {Text{"SPY"}}, true},
        {"one symbol", {Text{"SPY"}, Text{"SPY"}, Text{"SPY"}}, true},
        {"no root at all", {std::nullopt, std::nullopt}, true},
        {"the last byte differs", {Text{"SPY"}, Text{"SPY"}, Text{"SPX"}}, false},
        {"a longer text", {Text{"SPY"}, Text{"SPYW"}}, false},
        {"a shorter text", {Text{"SPYW"}, Text{"SPY"}}, false},
        {"an empty text", {Text{"SPY"}, Text{""}}, false},
        {"empty texts", {Text{""}, Text{""}}, true},
        {"a row without a root", {Text{"SPY"}, std::nullopt}, false},
        {"a root after none", {std::nullopt, Text{"SPY"}}, false},
        {"equal texts apart", {Text{spy}, Text{spy_again}}, true},
        {"the first one's bytes, shorter", {Text{spy_view}, Text{spy_view.substr(0, 2)}}, false},
        {"long texts alike", {Text{long_a}, Text{long_a}}, true},
        {"long texts differ at the end", {Text{long_a}, Text{long_b}}, false},
    };
    for (const auto& [name, texts, uniform] : cases) {
        SCOPED_TRACE(name);
        const decode::TextRuns runs = runs_of(texts);
        EXPECT_EQ(runs.uniform(), uniform);
        EXPECT_EQ(runs.rows(), texts.size());
        EXPECT_EQ(texts_of(runs), texts);
        RootColumn r;
        r.observe_chunk(0, runs);
        if (!texts.empty()) {
            EXPECT_EQ(std::holds_alternative<RootColumn::Uniform>(r.state), uniform);
        }
        if (!uniform) {
            // Each row keeps its own text once the chunk is not uniform.
            const auto* per_row = std::get_if<RootColumn::PerRow>(&r.state);
            ASSERT_NE(per_row, nullptr);
            ASSERT_EQ(per_row->symbols.size(), texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i)
                EXPECT_EQ(per_row->symbols[i], texts[i] ? std::optional<std::string>(*texts[i]) : std::nullopt) << i;
        }
    }
}

namespace {

const std::vector<std::string> kHeaders{"ms_of_day", "bid", "ask", "expiration", "strike", "right", "root"};

// Quote rows of one contract: ms_of_day = first, first + 1, ...; `bad` rows get a text
// in the column named by `bad_column` instead of their value.
struct Rows {
    std::int64_t first;
    std::size_t n;
    std::int32_t strike = 4500;
    std::string root = "SPY";
    std::vector<std::pair<std::size_t, std::string>> bad = {};
};

DataTable rows_of(std::vector<std::string> headers, const Rows& r) {
    return table_of(std::move(headers), r.n, [&](std::size_t i) {
        std::vector<DataValue> row{num(r.first + static_cast<std::int64_t>(i)), px(100, 10), px(101, 10),
                                   num(20240315), px(r.strike, 8), txt("C"),
                                   r.root.empty() ? num(0) : txt(r.root)};
        for (const auto& [at, column] : r.bad)
            if (at == i) row[column == "ms_of_day" ? 0 : column == "bid" ? 1 : 2] = txt("x");
        return row;
    });
}

// The reading the collection replaces.
Result<Ticks<QuoteTick>> whole_table(const std::vector<DataTable>& chunks) {
    DataTable all;
    for (const DataTable& t : chunks) {
        if (all.headers.empty()) all.headers = t.headers;
        all.data_table.insert(all.data_table.end(), t.data_table.begin(), t.data_table.end());
    }
    return ticks_of_table<QuoteTick>(all);
}

Result<Ticks<QuoteTick>> collected(const std::vector<DataTable>& chunks) {
    ArrivalOrderCollect<QuoteTick> c;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Alternately compressed and plain, as the transport hands them over.
        auto chunk = i % 2 ? plain_chunk(encode(chunks[i])) : zstd_chunk(encode(chunks[i]));
        if (auto r = c.accept(std::move(chunk), 4'194'304); !r) return std::unexpected(std::move(r.error()));
    }
    return std::move(c).finish();
}

struct Case {
    const char* name;
    std::vector<DataTable> chunks;
    const char* error = nullptr;  // the decoder's text for the whole table, when it fails
};

TEST(ArrivalOrderCollect, MatchesTheWholeTableRead) {
    const std::vector<std::string> no_root(kHeaders.begin(), kHeaders.end() - 1);
    const std::vector<Case> cases{
        {"contracts interleaved keep the server's order",
         {rows_of(kHeaders, {1, 3, 4600}), rows_of({}, {10, 2, 4500}), rows_of(kHeaders, {20, 2, 4600})}},
        {"one root over every chunk", {rows_of(kHeaders, {1, 2}), rows_of({}, {3, 2})}},
        {"roots that differ give one symbol per row",
         {rows_of(kHeaders, {1, 2, 4500, "SPY"}), rows_of(kHeaders, {3, 1, 4500, "QQQ"})}},
        {"a root column without texts gives no symbol", {rows_of(kHeaders, {1, 2, 4500, ""})}},
        {"a root column and no rows: the empty symbol", {rows_of(kHeaders, {1, 0}), rows_of({}, {1, 0})}},
        {"no root column", {rows_of(no_root, {1, 2}), rows_of({}, {3, 1})}},
        {"no chunk at all", {}},
        {"a required column missing: the row count of the whole table",
         {rows_of({"bid", "ask"}, {1, 200}), rows_of({}, {201, 100})},
         "required column `ms_of_day` missing from 300-row DataTable; available headers: bid,ask"},
        {"a rejected cell after accepted chunks names its row in the whole table",
         {rows_of(kHeaders, {1, 300}), rows_of({}, {301, 50, 4500, "SPY", {{10, "bid"}}})},
         "column `bid` (index 1, row 310): expected Price|Number, got Text"},
        // Rows 300.. of the whole table: its block 256..511 holds the bad bid at 310 only;
        // the chunk's own first block would also hold the bad ms_of_day at 520.
        {"errors are ranked by the whole table's blocks",
         {rows_of(kHeaders, {1, 300}), rows_of({}, {301, 400, 4500, "SPY", {{10, "bid"}, {220, "ms_of_day"}}})},
         "column `bid` (index 1, row 310): expected Price|Number, got Text"},
        // A block across two chunks: the later chunk's first field wins over the earlier
        // chunk's later field.
        {"a block across chunks",
         {rows_of(kHeaders, {1, 260, 4500, "SPY", {{258, "ask"}}}), rows_of({}, {261, 10, 4500, "SPY", {{2, "ms_of_day"}}})},
         "column `ms_of_day` (index 0, row 262): expected Number|Timestamp, got Text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto want = whole_table(c.chunks);
        auto got = collected(c.chunks);
        if (c.error) {
            ASSERT_FALSE(want);
            const auto* cause = decode::decode_error_of(want.error());
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->display(), c.error) << "the case no longer shows what it names";
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), want.error().display());
            continue;
        }
        ASSERT_TRUE(want) << want.error().display();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->rows, want->rows);
        EXPECT_EQ(got->presence, want->presence);
    }
}

TEST(ArrivalOrderCollect, ChunkFailuresStillComeFirst) {
    // A rejected cell waits for the end of the stream: a later drift or a malformed chunk
    // is the error, as it was when the rows were decoded only at the end.
    ArrivalOrderCollect<QuoteTick> c;
    ASSERT_TRUE(c.accept(zstd_chunk(encode(rows_of(kHeaders, {1, 5}))), 4'194'304));
    ASSERT_TRUE(c.accept(zstd_chunk(encode(rows_of({}, {6, 5, 4500, "SPY", {{1, "bid"}}}))), 4'194'304));
    auto drift = c.accept(zstd_chunk(encode(rows_of({"ms_of_day"}, {11, 1}))), 4'194'304);
    ASSERT_FALSE(drift);
    const auto* d = decode::decode_error_of(drift.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::get<decode::DecodeError::ChunkHeaderDrift>(d->v).chunk_index, 2u);

    ArrivalOrderCollect<QuoteTick> capped;
    ASSERT_TRUE(capped.accept(zstd_chunk(encode(rows_of(kHeaders, {1, 5, 4500, "SPY", {{1, "bid"}}}))), 4'194'304));
    auto too_large = capped.accept(plain_chunk(encode(rows_of(kHeaders, {6, 5}))), 16);
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().is<Error::Decompress>());
}

// Chunks lent to the decode pool give what the chunks folded one by one give: the same
// rows, symbols and columns, and on failure the same error, whichever chunk fails and
// however far the pool is ahead of the failing one. Each sequence is long enough that
// many chunks are out at once.
//
// `t` encoded with its last header after its rows: unusual, but a valid encoding.
wire::Buffer encode_header_last(DataTable t) {
    if (t.headers.empty()) return encode(t);
    const std::string last = t.headers.back();
    t.headers.pop_back();
    wire::Buffer out = encode(t);
    wire::put_bytes(out, 1, last);
    return out;
}

std::vector<proto::ResponseData> long_pull(std::size_t chunks, std::size_t rows, std::optional<std::size_t> bad_cell,
                                           std::optional<std::size_t> drift, std::optional<std::size_t> malformed,
                                           std::optional<std::size_t> switch_root = std::nullopt,
                                           bool header_last = false) {
    std::vector<proto::ResponseData> out;
    for (std::size_t c = 0; c < chunks; ++c) {
        Rows r{static_cast<std::int64_t>(c * rows), rows};
        if (switch_root && c >= *switch_root) r.root = "QQQ";
        if (bad_cell == c) r.bad = {{rows / 2, "bid"}};
        std::vector<std::string> headers = c % 3 == 1 ? std::vector<std::string>{} : kHeaders;
        if (drift == c) headers = {"ms_of_day", "bid"};
        if (malformed == c) {
            out.push_back(plain_chunk({0x0A, 0x05}));
            continue;
        }
        const wire::Buffer bytes = header_last ? encode_header_last(rows_of(headers, r)) : encode(rows_of(headers, r));
        out.push_back(c % 2 ? plain_chunk(bytes) : zstd_chunk(bytes));
    }
    return out;
}

std::vector<proto::ResponseData> copies(const std::vector<proto::ResponseData>& v) { return v; }

// `v` without its first chunk: the pull then opens with a chunk that has no header list.
std::vector<proto::ResponseData> from_second(std::vector<proto::ResponseData> v) {
    v.erase(v.begin());
    return v;
}

TEST(LentCollection, SameRowsAndErrorsAsFoldingInPlace) {
    const std::vector<std::pair<const char*, std::vector<proto::ResponseData>>> cases{
        {"a clean pull", long_pull(40, 300, {}, {}, {})},
        {"the root changes half way", long_pull(40, 300, {}, {}, {}, 20)},
        {"a rejected cell, then clean chunks", long_pull(40, 300, 25, {}, {})},
        {"a rejected cell, then a drift", long_pull(40, 300, 12, 30, {})},
        {"a drift, then a rejected cell", long_pull(40, 300, 33, 7, {})},
        {"a malformed chunk late", long_pull(40, 300, {}, {}, 37)},
        {"a malformed chunk after a rejected cell", long_pull(40, 300, 5, {}, 21)},
        {"a single chunk", long_pull(1, 300, {}, {}, {})},
        {"chunks of more rows than are copied at a time", long_pull(4, 9'000, {}, {}, {})},
        // Chunks out that announce more than a piece between them: room is reserved as
        // they are lent, before any of their rows is folded.
        {"large chunks, a rejected cell in the third", long_pull(6, 9'000, 2, {}, {})},
        {"large chunks, the fourth malformed", long_pull(6, 9'000, {}, {}, 3)},
        // The first chunk's header list is taken before the chunk itself is decoded.
        {"a rejected cell in the first chunk", long_pull(40, 300, 0, {}, {})},
        {"the first chunk malformed", long_pull(40, 300, {}, {}, 0)},
        {"the first chunk without headers", from_second(long_pull(41, 300, {}, {}, {}))},
        {"no headers first, then a rejected cell", from_second(long_pull(41, 300, 2, {}, {}))},
        // What the first bytes of the first chunk show is not the whole header list.
        {"a header after the rows", long_pull(40, 300, {}, {}, {}, std::nullopt, true)},
        {"a header after the rows, then a rejected cell", long_pull(40, 300, 3, {}, {}, std::nullopt, true)},
    };
    ASSERT_GE(decode_pool_workers(), 1u);
    // Room reserved for all rows (the default), and room that the rows outgrow half way:
    // the rows past it are kept apart and put together at the end.
    const std::size_t reservations[] = {0, 10'000 * sizeof(QuoteTick)};
    for (const auto& [name, chunks] : cases)
        for (const std::size_t reserved : reservations) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(reserved);
            // In arrival order, as a single-stream pull collects.
            ArrivalOrderCollect<QuoteTick> in_place;
            VoidResult want_fed;
            for (auto& c : copies(chunks))
                if (want_fed = in_place.accept(std::move(c), 4'194'304); !want_fed) break;
            auto want = want_fed ? std::move(in_place).finish() : Result<Ticks<QuoteTick>>(std::unexpected(want_fed.error()));

            ParallelCollect<ArrivalOrderCollect<QuoteTick>> lent;
            if (reserved > 0) lent.sink().collection().rows().limit_reservation(reserved);
            VoidResult got_fed;
            for (auto& c : copies(chunks))
                if (got_fed = lent.accept(std::move(c), 4'194'304); !got_fed) break;
            got_fed = settle_after(lent, std::move(got_fed));
            auto got = got_fed ? std::move(lent.sink()).finish() : Result<Ticks<QuoteTick>>(std::unexpected(got_fed.error()));

            ASSERT_EQ(bool(got), bool(want));
            if (!want) {
                EXPECT_EQ(got.error().display(), want.error().display());
            } else {
                EXPECT_EQ(got->rows, want->rows);
                EXPECT_EQ(got->presence, want->presence);
            }

            // As a band of a sharded pull collects, with the flag the retry loop reads.
            TypedCollect<QuoteTick> band;
            bool band_seen = false;
            VoidResult band_fed;
            for (auto& c : copies(chunks))
                if (band_fed = band.accept(std::move(c), 4'194'304, band_seen); !band_fed) break;
            bool lent_seen = false;
            ParallelCollect<TypedLending<QuoteTick>> lent_band(lent_seen);
            if (reserved > 0) lent_band.sink().collection().rows().limit_reservation(reserved);
            VoidResult lent_fed;
            for (auto& c : copies(chunks))
                if (lent_fed = lent_band.accept(std::move(c), 4'194'304); !lent_fed) break;
            lent_fed = settle_after(lent_band, std::move(lent_fed));
            ASSERT_EQ(bool(lent_fed), bool(band_fed));
            EXPECT_EQ(lent_seen, band_seen);
            if (!band_fed) {
                EXPECT_EQ(lent_fed.error().display(), band_fed.error().display());
                continue;
            }
            auto a = std::move(band).finish();
            auto b = std::move(lent_band.sink()).finish();
            ASSERT_TRUE(b.has_value()) << b.error().display();
            EXPECT_EQ(b->rows, a.rows);
            EXPECT_EQ(b->root, a.root);
            EXPECT_EQ(b->headers, a.headers);
        }
}

// The chunks of a streamed pull, each read through the view, give what decoding each into a
// whole table and typing that gives: the same rows, columns and symbol per chunk, and the
// same error at the same chunk, whatever the chunk's encoding or where its header list is.
namespace {

Result<Ticks<QuoteTick>> whole_chunk(proto::ResponseData chunk, std::size_t max,
                                     std::optional<std::vector<std::string>>& expected, std::size_t index) {
    Result<DataTable> table = decode_chunk_checked(std::move(chunk), max, expected, index);
    if (!table) return std::unexpected(std::move(table.error()));
    if (table->headers.empty() && expected) table->headers = *expected;
    return ticks_of_table<QuoteTick>(*table);
}

std::vector<proto::ResponseData> pull_of(std::vector<DataTable> tables) {
    std::vector<proto::ResponseData> out;
    for (std::size_t i = 0; i < tables.size(); ++i)
        out.push_back(i % 2 ? plain_chunk(encode(tables[i])) : zstd_chunk(encode(tables[i])));
    return out;
}

// Helpers that read every part but the first on a thread of its own, `width` parts wide,
// and count the parts they were given.
class ThreadHelpers final : public decode::RowHelpers {
public:
    explicit ThreadHelpers(std::size_t width) : width_(width) {}
    std::size_t width() const noexcept override { return width_; }
    void run_parts(std::size_t parts, void (*part)(void*, std::size_t), void* context) override {
        parts_run += parts;
        const std::stop_token* stop = decode::decode_stop();
        std::vector<std::exception_ptr> failed(parts);
        std::vector<std::thread> threads;
        const auto read = [&](std::size_t i) {
            try {
                if (stop) {
                    const decode::StopScope scope(*stop);
                    part(context, i);
                } else {
                    part(context, i);
                }
            } catch (...) {
                failed[i] = std::current_exception();
            }
        };
        for (std::size_t i = 1; i < parts; ++i) threads.emplace_back(read, i);
        read(0);
        for (std::thread& t : threads) t.join();
        for (const std::exception_ptr& e : failed)
            if (e) std::rethrow_exception(e);
    }
    std::size_t parts_run = 0;

private:
    std::size_t width_;
};

// A chunk of `n` quote rows whose root is `root(i)` on row i ("" for a number there).
DataTable rooted(std::size_t n, std::string (*root)(std::size_t)) {
    return table_of(kHeaders, n, [&](std::size_t i) {
        const std::string r = root(i);
        return std::vector<DataValue>{num(static_cast<std::int64_t>(i)), px(100, 10), px(101, 10), num(20240315),
                                      px(4500, 8), txt("C"), r.empty() ? num(0) : txt(r)};
    });
}

}  // namespace

TEST(StreamedChunks, EachChunkIsWhatReadingItWholeGives) {
    const std::vector<std::string> no_root(kHeaders.begin(), kHeaders.end() - 1);
    constexpr std::size_t kMax = 4'194'304;
    // zstd chunks that announce more than the limit allows, or a negative size (the largest).
    std::vector<proto::ResponseData> capped = long_pull(3, 300, {}, {}, {});
    capped.push_back(zstd_chunk(encode(rows_of({}, {1000, 2})), static_cast<std::int32_t>(kMax + 1)));
    std::vector<proto::ResponseData> negative = long_pull(2, 300, {}, {}, {});
    negative.push_back(zstd_chunk(encode(rows_of({}, {1000, 2})), -1));
    const std::vector<std::pair<const char*, std::vector<proto::ResponseData>>> cases{
        {"a clean pull", long_pull(12, 300, {}, {}, {})},
        {"the root changes mid-stream", long_pull(12, 300, {}, {}, {}, 6)},
        {"a header after the rows", long_pull(12, 300, {}, {}, {}, std::nullopt, true)},
        {"a header after the rows, then a rejected cell", long_pull(12, 300, 4, {}, {}, std::nullopt, true)},
        {"a rejected cell", long_pull(12, 300, 5, {}, {})},
        {"the header list changes mid-stream", long_pull(12, 300, {}, 6, {})},
        {"a malformed chunk", long_pull(12, 300, {}, {}, 7)},
        {"the first chunk malformed", long_pull(4, 300, {}, {}, 0)},
        {"the first chunk without headers", from_second(long_pull(5, 300, {}, {}, {}))},
        {"chunks whose rows are a mapping of their own", long_pull(3, 20'000, {}, {}, {})},
        {"a rejected cell in a chunk of mapped rows", long_pull(3, 20'000, 1, {}, {})},
        {"roots that are no texts, mixed roots, no rows",
         pull_of({rows_of(kHeaders, {1, 3, 4500, ""}), rows_of({}, {4, 0}),
                  [] {
                      DataTable t = rows_of(kHeaders, {5, 3, 4500, "SPY"});
                      t.data_table[1].values.back() = txt("QQQ");
                      t.data_table[2].values.back() = num(0);
                      return t;
                  }()})},
        {"no root column", pull_of({rows_of(no_root, {1, 3}), rows_of({}, {4, 2})})},
        {"rows that no header list names", pull_of({rows_of({}, {1, 3}), rows_of(kHeaders, {4, 2})})},
        {"a chunk past the size limit", std::move(capped)},
        {"a chunk that announces a negative size", std::move(negative)},
        // Read in parts, the roots' runs cross the parts' bounds (10,000 and 20,000 rows
        // of three, 15,000 of two) and end inside them.
        {"roots that change within a chunk of mapped rows",
         pull_of({rooted(30'001,
                         [](std::size_t i) -> std::string {
                             return i < 15'000 ? "SPY" : i < 19'990 ? "QQQ" : i < 20'010 ? "" : "QQQ";
                         }),
                  rooted(20'000, [](std::size_t i) -> std::string { return i % 2 ? "SPY" : "IWM"; }),
                  rooted(16'384, [](std::size_t) -> std::string { return "QQQ"; })})},
    };
    // Read on the calling thread alone, and in parts at once: as wide as the pool, and two
    // and four parts on threads of their own.
    ThreadHelpers two(2);
    ThreadHelpers four(4);
    const std::vector<std::pair<const char*, decode::RowHelpers*>> readers{
        {"alone", nullptr}, {"the pool", &decode_pool_helpers()}, {"two parts", &two}, {"four parts", &four}};
    // Chunk by chunk (next()), and each chunk's rows read after the next chunk is unpacked
    // into a view of its own, as a stream's read-ahead does.
    constexpr bool kModes[] = {false, true};
    for (const auto& [reader, helpers] : readers) {
        SCOPED_TRACE(reader);
        for (const bool ahead : kModes) {
            for (const auto& [name, chunks] : cases) {
                SCOPED_TRACE(name);
                SCOPED_TRACE(ahead ? "the next chunk unpacked first" : "chunk by chunk");
                std::optional<std::vector<std::string>> expected;
                StreamedChunks<QuoteTick> streamed;
                std::array<decode::ChunkView, 2> views{decode::ChunkView(decode::ChunkView::Output::Lent),
                                                       decode::ChunkView(decode::ChunkView::Output::Lent)};
                std::vector<VoidResult> unpacked(chunks.size());
                if (ahead) unpacked[0] = streamed.unpack(views[0], chunks[0], kMax);
                for (std::size_t index = 0; index < chunks.size(); ++index) {
                    SCOPED_TRACE(index);
                    const proto::ResponseData& chunk = chunks[index];
                    auto want = whole_chunk(chunk, kMax, expected, index);
                    std::optional<decode::RowHelperScope> scope;
                    if (helpers) scope.emplace(*helpers);
                    Result<Ticks<QuoteTick>> got;
                    if (!ahead) {
                        got = streamed.next(chunk, kMax);
                    } else {
                        if (index + 1 < chunks.size())
                            unpacked[index + 1] = streamed.unpack(views[(index + 1) % 2], chunks[index + 1], kMax);
                        got = unpacked[index] ? streamed.rows_of(views[index % 2], index)
                                              : Result<Ticks<QuoteTick>>(std::unexpected(unpacked[index].error()));
                    }
                    ASSERT_EQ(bool(got), bool(want)) << (want ? got.error().display() : want.error().display());
                    if (!want) {
                        EXPECT_EQ(got.error().display(), want.error().display());
                        break;  // the stream ends at its first error
                    }
                    EXPECT_EQ(got->rows, want->rows);
                    EXPECT_EQ(got->presence, want->presence);
                }
            }
        }
    }
    // Every chunk of mapped rows was read in parts: three chunks of 20,000 rows, two more
    // up to the one with a rejected cell in its second part, and the changing roots' three
    // (the first of 30,001 rows in three parts when four are allowed), in both modes.
    EXPECT_EQ(two.parts_run, std::size(kModes) * 2 * 8);
    EXPECT_EQ(four.parts_run, std::size(kModes) * (2 * 7 + 3));
}

// Rows before any header list are read against none on every road: a buffered pull in
// arrival order (folded here or lent), a band, and a streamed pull's chunks all fail at
// that chunk with the error naming its own rows, whatever list comes later.
TEST(ChunkRows, RowsBeforeAnyHeaderListFailAlikeOnEveryRoad) {
    constexpr std::size_t kMax = 4'194'304;
    const char* const want = "required column `ms_of_day` missing from 2-row DataTable; available headers: ";
    const std::vector<std::pair<const char*, std::vector<DataTable>>> cases{
        {"a later chunk's list", {rows_of({}, {1, 2, 4500, "QQQ"}), rows_of(kHeaders, {3, 2})}},
        {"no list ever", {rows_of({}, {1, 2}), rows_of({}, {3, 1})}},
        {"after a chunk of neither rows nor list", {rows_of({}, {1, 0}), rows_of({}, {1, 2}), rows_of(kHeaders, {3, 2})}},
    };
    for (const auto& [name, tables] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> errors;
        auto listed = collected(tables);
        ASSERT_FALSE(listed);
        errors.push_back(listed.error().display());

        ParallelCollect<ArrivalOrderCollect<QuoteTick>> lent;
        VoidResult lent_fed;
        for (auto& c : pull_of(tables))
            if (lent_fed = lent.accept(std::move(c), kMax); !lent_fed) break;
        lent_fed = settle_after(lent, std::move(lent_fed));
        ASSERT_FALSE(lent_fed);
        errors.push_back(lent_fed.error().display());

        TypedCollect<QuoteTick> band;
        bool seen = false;
        VoidResult band_fed;
        for (auto& c : pull_of(tables))
            if (band_fed = band.accept(std::move(c), kMax, seen); !band_fed) break;
        ASSERT_FALSE(band_fed);
        EXPECT_FALSE(seen);
        errors.push_back(band_fed.error().display());

        StreamedChunks<QuoteTick> streamed;
        Result<Ticks<QuoteTick>> chunk;
        for (auto& c : pull_of(tables))
            if (chunk = streamed.next(std::move(c), kMax); !chunk) break;
        ASSERT_FALSE(chunk);
        errors.push_back(chunk.error().display());

        const auto* cause = decode::decode_error_of(listed.error());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->display(), want);
        for (const std::string& e : errors) EXPECT_EQ(e, errors.front());
    }
}

// A stop ends a chunk's read at the row decoder's next look at it, its rows dropped, and a
// chunk read after it is read whole.
TEST(StreamedChunks, AStopEndsTheChunkBeingRead) {
    const std::vector<proto::ResponseData> chunks = long_pull(2, 3 * decode::kStopCheckRows, {}, {}, {});
    StreamedChunks<QuoteTick> streamed;
    std::stop_source stop;
    stop.request_stop();
    const std::stop_token token = stop.get_token();
    {
        const decode::StopScope scope(token);
        EXPECT_THROW((void)streamed.next(chunks[0], 4'194'304), decode::Stopped);
    }
    auto next = streamed.next(chunks[1], 4'194'304);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->rows.size(), 3 * decode::kStopCheckRows);

    // Read in parts at once, every part sees the stop.
    const std::vector<proto::ResponseData> large = long_pull(2, 4 * decode::kRowsPerPart, {}, {}, {});
    ThreadHelpers helpers(4);
    StreamedChunks<QuoteTick> parted;
    {
        const decode::RowHelperScope in_parts(helpers);
        {
            const decode::StopScope scope(token);
            EXPECT_THROW((void)parted.next(large[0], 4'194'304), decode::Stopped);
        }
        EXPECT_EQ(helpers.parts_run, 4);
        next = parted.next(large[1], 4'194'304);
    }
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->rows.size(), 4 * decode::kRowsPerPart);
    EXPECT_EQ(helpers.parts_run, 8);
}

// What a read-ahead under test lent of each chunk (by detail::AheadLend), and the views
// lent to a chunk while the chunk before it in that view was still out.
struct AheadCounts {
    std::mutex mu;
    std::map<std::size_t, std::array<int, 3>> lends;
    std::array<std::optional<std::size_t>, detail::kChunksAhead> out;  // the chunk out in each view
    int views_lent_while_out = 0;
};

struct CountLends {
    AheadCounts* counts;

    void lent(std::size_t index, detail::AheadLend what) const noexcept {
        const std::lock_guard lk(counts->mu);
        ++counts->lends[index][static_cast<std::size_t>(what)];
    }
    void view_lent(std::size_t index) const noexcept {
        const std::lock_guard lk(counts->mu);
        std::optional<std::size_t>& holder = counts->out[index % detail::kChunksAhead];
        if (holder) ++counts->views_lent_while_out;
        holder = index;
    }
    void view_back(std::size_t index) const noexcept {
        const std::lock_guard lk(counts->mu);
        std::optional<std::size_t>& holder = counts->out[index % detail::kChunksAhead];
        if (holder == index) holder.reset();
    }
};

// Of `lent` chunks, the first `taken` taken and the rest withdrawn: each lent once (whole,
// or its unpacking), its rows lent once when taken and at most once when withdrawn; no
// view lent while the chunk before it there was out, and every view back.
void expect_each_lent_once(AheadCounts& counts, std::size_t lent, std::size_t taken) {
    using detail::AheadLend;
    const auto of = [](const std::array<int, 3>& n, AheadLend what) { return n[static_cast<std::size_t>(what)]; };
    const std::lock_guard lk(counts.mu);
    EXPECT_EQ(counts.lends.size(), lent);
    for (const auto& [index, n] : counts.lends) {
        SCOPED_TRACE(index);
        EXPECT_LT(index, lent);
        EXPECT_EQ(of(n, AheadLend::Whole) + of(n, AheadLend::Unpack), 1);
        const int rows = of(n, AheadLend::Whole) + of(n, AheadLend::Rows);
        if (index < taken) {
            EXPECT_EQ(rows, 1);
        } else {
            EXPECT_LE(rows, 1);
        }
    }
    EXPECT_EQ(counts.views_lent_while_out, 0);
    for (const std::optional<std::size_t>& holder : counts.out) EXPECT_FALSE(holder) << *holder;
}

// A streamed attempt's read-ahead, lent as many chunks as it takes (two out: the next
// chunk's rows, the one after it unpacked beside them), gives back what reading the chunks
// one by one gives, in order, the first failure included; and dropped with chunks out it
// takes them back or waits for the ones being decoded. Either way each chunk and its rows
// are lent once, and a view only once the chunk before it there is back.
TEST(ReadAhead, GivesWhatReadingTheChunksOneByOneGives) {
    constexpr std::size_t kMax = 4'194'304;
    using Counted = detail::ReadAhead<QuoteTick, CountLends>;
    const std::vector<std::pair<const char*, std::vector<proto::ResponseData>>> cases{
        {"a clean pull", long_pull(9, 300, {}, {}, {})},
        {"the first chunk without headers", from_second(long_pull(6, 300, {}, {}, {}))},
        {"chunks of mapped rows read in parts", long_pull(5, 20'000, {}, {}, {})},
        {"the header list changes", long_pull(8, 300, {}, 5, {})},
        {"a malformed chunk", long_pull(8, 300, {}, {}, 4)},
        {"a rejected cell in a chunk of mapped rows", long_pull(4, 20'000, 2, {}, {})},
    };
    const std::stop_source never;
    for (const auto& [name, chunks] : cases) {
        SCOPED_TRACE(name);
        StreamedChunks<QuoteTick> one_by_one;
        std::vector<Result<Ticks<QuoteTick>>> want;
        for (const proto::ResponseData& c : chunks) {
            want.push_back(one_by_one.next(c, kMax));
            if (!want.back()) break;
        }
        AheadCounts counts;
        auto ahead = std::make_unique<Counted>(never.get_token(), CountLends{&counts});
        std::size_t lent = 0;
        std::size_t taken = 0;
        while (taken < want.size()) {
            SCOPED_TRACE(taken);
            while (lent < chunks.size() && ahead->may_lend()) ahead->lend(chunks[lent++], kMax);
            std::optional<Result<Ticks<QuoteTick>>> got = ahead->take();
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(bool(*got), bool(want[taken]));
            if (!want[taken++]) {
                EXPECT_EQ(got->error().display(), want[taken - 1].error().display());
                break;
            }
            EXPECT_EQ((*got)->rows, want[taken - 1]->rows);
            EXPECT_EQ((*got)->presence, want[taken - 1]->presence);
        }
        ahead.reset();
        expect_each_lent_once(counts, lent, taken);
    }
    // Dropped at every point with chunks out, many rounds: small chunks keep them cheap
    // under the sanitizers, many enough that the drop meets halves queued and running.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::vector<proto::ResponseData> chunks = long_pull(6, 2'000, {}, {}, {});
        const std::size_t stop_at = static_cast<std::size_t>(round) % chunks.size();
        std::stop_source stop;
        AheadCounts counts;
        auto ahead = std::make_unique<Counted>(stop.get_token(), CountLends{&counts});
        std::size_t lent = 0;
        for (std::size_t taken = 0; taken < stop_at; ++taken) {
            while (lent < chunks.size() && ahead->may_lend()) ahead->lend(chunks[lent++], kMax);
            ASSERT_TRUE(ahead->take().has_value());
        }
        while (lent < chunks.size() && ahead->may_lend()) ahead->lend(chunks[lent++], kMax);
        if (round % 2) stop.request_stop();  // the pull's stop first, or the attempt's end alone
        ahead.reset();
        expect_each_lent_once(counts, lent, stop_at);
    }
}

// A collection dropped with chunks still out (a cancelled pull) takes them back or waits
// for the ones being decoded; nothing runs against it afterwards.
TEST(LentCollection, DroppedWithChunksOut) {
    // Chunks small enough to keep the rounds cheap under the sanitizers, many enough that
    // the drop finds decodes still out.
    for (int round = 0; round < 20; ++round) {
        auto chunks = long_pull(30, 400, {}, {}, {});
        auto lent = std::make_unique<ParallelCollect<ArrivalOrderCollect<QuoteTick>>>();
        for (auto& c : chunks) ASSERT_TRUE(lent->accept(std::move(c), 4'194'304));
        lent.reset();
    }
}

// A row decoder whose every decode, once begun, lasts until its thread's decode stop is
// requested, as a long decode meets it between batches of rows (30 s at most).
struct UntilStopped {
    static constexpr bool kWritesInto = false;
    static inline std::atomic<int> begun{0};
    static inline std::atomic<int> ended_by_stop{0};

    static decode::TickRows<QuoteTick> parse(decode::TableView& table) {
        begun.fetch_add(1);
        begun.notify_all();
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            try {
                decode::throw_if_stopped();
            } catch (const decode::Stopped&) {
                ended_by_stop.fetch_add(1);
                throw;
            }
            std::this_thread::sleep_for(1ms);
        }
        return decode::RowDecoder<QuoteTick>::parse(table);
    }
};

// A stop drops what the collection has in hand (an abandoned pull): accept() and settle()
// report the cancellation at once, no chunk still queued is decoded, and the decodes under
// way end at their next look at the stop. Dropping the collection ends them the same way.
TEST(LentCollection, AStopDropsTheChunksInHand) {
    const std::size_t workers = decode_pool_workers();
    ASSERT_GE(workers, 1u);
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "the pull stopped" : "the collection dropped");
        UntilStopped::begun = 0;
        UntilStopped::ended_by_stop = 0;
        std::vector<proto::ResponseData> chunks = long_pull(workers + 3, 300, {}, {}, {});
        std::stop_source stop;
        auto lent = std::make_unique<ParallelCollect<ArrivalOrderCollect<QuoteTick, UntilStopped>>>();
        lent->stop_when(stop.get_token());
        // One chunk for each pool thread and two queued behind them: fewer than may be out
        // before accept() folds one itself.
        for (std::size_t i = 0; i < workers + 2; ++i) ASSERT_TRUE(lent->accept(std::move(chunks[i]), 4'194'304));
        for (int n = UntilStopped::begun; static_cast<std::size_t>(n) < workers; n = UntilStopped::begun)
            UntilStopped::begun.wait(n);
        if (stopped) {
            stop.request_stop();
            auto more = lent->accept(std::move(chunks[workers + 2]), 4'194'304);
            ASSERT_FALSE(more);
            EXPECT_TRUE(util::is_cancelled(more.error())) << more.error().display();
            auto settled = lent->settle();
            ASSERT_FALSE(settled);
            EXPECT_TRUE(util::is_cancelled(settled.error())) << settled.error().display();
        }
        lent.reset();
        EXPECT_EQ(static_cast<std::size_t>(UntilStopped::begun.load()), workers);
        EXPECT_EQ(UntilStopped::ended_by_stop.load(), UntilStopped::begun.load());
    }
}

// However the rows are held (room reserved once the rows outgrow a piece, the room ending
// partway, or too little room for them) and whatever order the chunks are decoded apart
// in, the rows and symbols are those of the chunks folded one by one.
TEST(LentCollection, RowsAreThoseOfFoldingInPlaceHoweverTheyAreHeld) {
    const std::vector<proto::ResponseData> chunks = long_pull(8, 3'000, {}, {}, {}, 6);
    TypedCollect<QuoteTick> in_place;
    bool seen = false;
    for (auto& c : copies(chunks)) ASSERT_TRUE(in_place.accept(std::move(c), 4'194'304, seen));
    const auto want = std::move(in_place).finish();

    struct Case {
        const char* name;
        std::size_t reserved_rows;  // 0: the default room
        std::vector<std::size_t> decode_order;
        RowState held;  // where the rows are at the end
    };
    using State = RowState;
    const bool reservable = util::untouched_memory_is_free();
    const Case cases[] = {
        {"room once the rows outgrow a piece", 0, {1, 2, 3, 4, 5, 6, 7}, reservable ? State::Reserved : State::Segments},
        {"later chunks decoded first", 0, {1, 2, 3, 5, 4, 7, 6}, reservable ? State::Reserved : State::Segments},
        {"room for about half the rows", 13'000, {1, 2, 3, 5, 4, 6, 7}, State::Segments},
        {"room for fewer rows than the first chunks", 1'000, {7, 6, 5, 4, 3, 2, 1}, State::Segments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypedCollect<QuoteTick> lent;
        if (c.reserved_rows > 0) lent.rows().limit_reservation(c.reserved_rows * sizeof(QuoteTick));
        bool lent_seen = false;
        decode::ChunkView scratch;
        ASSERT_TRUE(lent.accept(proto::ResponseData(chunks[0]), 4'194'304, lent_seen));
        std::vector<TypedCollect<QuoteTick>::Decoded> out(chunks.size());
        for (std::size_t i : c.decode_order)
            out[i] = TypedCollect<QuoteTick>::decode_apart(chunks[i], 4'194'304, lent.header_list(), i, scratch);
        for (std::size_t i = 1; i < chunks.size(); ++i) ASSERT_TRUE(lent.fold_decoded(out[i], lent_seen)) << i;
        EXPECT_TRUE(lent_seen);
        EXPECT_EQ(lent.rows().state(), c.held);
        const auto got = std::move(lent).finish();
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.root, want.root);
        EXPECT_EQ(got.headers, want.headers);
    }
}

// A chunk decoded apart that is handed its own message bytes to give up frees them once it
// is unpacked, when its rows come from its zstd output; an uncompressed chunk's rows are
// read from those bytes, which it keeps. Either way, and with a row rejected in a zstd
// chunk, the rows and errors are those of folding in place.
TEST(LentCollection, AZstdChunkGivesUpItsMessageOnceUnpacked) {
    for (const std::optional<std::size_t> bad : {std::optional<std::size_t>{}, std::optional<std::size_t>{4}}) {
        SCOPED_TRACE(bad ? "a row rejected in a zstd chunk" : "a clean pull");
        const std::vector<proto::ResponseData> chunks = long_pull(6, 3'000, bad, {}, {});
        TypedCollect<QuoteTick> in_place;
        bool seen = false;
        VoidResult want_failure;
        for (auto& c : copies(chunks))
            if (want_failure = in_place.accept(std::move(c), 4'194'304, seen); !want_failure) break;

        TypedCollect<QuoteTick> lent;
        bool lent_seen = false;
        decode::ChunkView scratch;
        ASSERT_TRUE(lent.accept(proto::ResponseData(chunks[0]), 4'194'304, lent_seen));
        VoidResult failure;
        for (std::size_t i = 1; i < chunks.size() && failure; ++i) {
            proto::ResponseData mine = chunks[i];
            const bool zstd = mine.compression_description && mine.compression_description->algo == 1;
            auto d = TypedCollect<QuoteTick>::decode_apart(mine, 4'194'304, lent.header_list(), i, scratch,
                                                           lent.row_places(), &mine.compressed_data);
            EXPECT_EQ(mine.compressed_data.empty(), zstd) << "chunk " << i;
            failure = lent.fold_decoded(d, lent_seen);
        }
        ASSERT_EQ(failure.has_value(), want_failure.has_value());
        if (!failure) {
            EXPECT_EQ(failure.error().display(), want_failure.error().display());
            continue;
        }
        const auto want = std::move(in_place).finish();
        const auto got = std::move(lent).finish();
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.root, want.root);
    }
}

// Chunks lent one after another, each folded before the next is decoded: once room is
// reserved for the rows (when they outgrow a piece, or from what the chunks out announce),
// every chunk is decoded into its place there unless its rows would pass the room's end,
// and none after that one is. The rows and symbols are those of folding in place.
TEST(LentCollection, EveryChunkLentOnceRoomIsReservedIsPlacedUnlessTheRoomEnds) {
    const std::vector<proto::ResponseData> chunks = long_pull(8, 3'000, {}, {}, {}, 6);
    TypedCollect<QuoteTick> in_place;
    bool seen = false;
    for (auto& c : copies(chunks)) ASSERT_TRUE(in_place.accept(std::move(c), 4'194'304, seen));
    const auto want = std::move(in_place).finish();
    if (!util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";

    struct Case {
        const char* name;
        std::size_t room_rows;   // 0: the default room
        std::size_t announced;   // table bytes the chunks out announce before chunk 1 is lent
        bool placed;             // some chunk is placed
    };
    const std::size_t piece = std::size_t{1} << 20;
    const Case cases[] = {
        {"room reserved once the rows outgrow a piece", 0, 0, true},
        {"room reserved from what the chunks out announce", 0, 2 * piece, true},
        {"room for about half the rows", 13'000, 0, true},
        {"room for fewer rows than those held", 1'000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypedCollect<QuoteTick> lent;
        const std::size_t room =
            c.room_rows > 0 ? c.room_rows : RowStore<QuoteTick>::whole_bytes() / sizeof(QuoteTick);
        if (c.room_rows > 0) lent.rows().limit_reservation(c.room_rows * sizeof(QuoteTick));
        bool lent_seen = false;
        decode::ChunkView scratch;
        ASSERT_TRUE(lent.accept(proto::ResponseData(chunks[0]), 4'194'304, lent_seen));
        if (c.announced > 0) lent.expect_rows(c.announced, chunks.size() - 1);
        bool room_ended = false, placed_any = false;
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            const bool reserved = lent.rows().state() == RowState::Reserved;
            const std::size_t held = lent.row_count();
            auto d = TypedCollect<QuoteTick>::decode_apart(chunks[i], 4'194'304, lent.header_list(), i, scratch,
                                                           lent.row_places());
            const bool placed = d.placed != nullptr;
            placed_any = placed_any || placed;
            if (!reserved || room_ended) {
                EXPECT_FALSE(placed) << i;
            } else if (!placed) {
                room_ended = true;
                EXPECT_GT(held + d.rows.size(), room) << "chunk " << i << " not placed with room left";
            }
            ASSERT_TRUE(lent.fold_decoded(d, lent_seen)) << i;
        }
        EXPECT_EQ(placed_any, c.placed);
        const auto got = std::move(lent).finish();
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.root, want.root);
    }
}

// In a child forked from a process whose decode pool runs, the pool is gone and every chunk
// is folded on the collection's thread: its rows still go into a reservation, as lent
// chunks' do, not into segments put together at the end.
TEST(LentCollection, AForkedChildsPullFoldsIntoTheReservation) {
    if (!util::untouched_memory_is_free()) GTEST_SKIP() << "no reservation where untouched memory costs";
    ASSERT_GT(decode_pool_workers(), 0u);  // the pool's threads started here
    const std::vector<proto::ResponseData> chunks = long_pull(8, 10'000, {}, {}, {});
    ASSERT_GT(8 * 10'000 * sizeof(QuoteTick), RowStore<QuoteTick>::kSegmentBytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0: reserved with every row; 1: the pool still seen; 2: a failure; 3: another state.
        if (decode_pool_workers() != 0) std::_Exit(1);
        bool seen = false;
        ParallelCollect<TypedLending<QuoteTick>> pull(seen);
        for (auto& c : copies(chunks))
            if (!pull.accept(std::move(c), 4'194'304)) std::_Exit(2);
        if (!pull.settle()) std::_Exit(2);
        const bool reserved = pull.sink().collection().rows().state() == RowState::Reserved;
        const std::size_t rows = pull.sink().collection().row_count();
        std::_Exit(reserved && rows == 80'000 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A chunk decoded apart keeps a single root text when every row has it (a waiting chunk then
// holds no text per row), and folds into the same root column as the chunk folded in place,
// whichever way the symbols change between chunks.
TEST(LentCollection, RootsFoldAsInPlaceAndASharedOneIsHeldOnce) {
    using Roots = std::vector<std::optional<std::string>>;
    const std::optional<std::string> none;
    const std::vector<std::pair<const char*, std::vector<Roots>>> cases{
        {"one root throughout", {{"SPY", "SPY"}, {"SPY", "SPY", "SPY"}, {"SPY"}}},
        {"the root changes", {{"SPY", "SPY"}, {"QQQ", "QQQ"}, {"QQQ"}}},
        {"mixed, then one root", {{"SPY", "QQQ"}, {"SPY", "SPY"}}},
        {"one root, then mixed", {{"SPY", "SPY"}, {"SPY", "QQQ"}, {"QQQ", "QQQ"}}},
        {"rows without a root between", {{"SPY", "SPY"}, {none, none}, {"SPY", "SPY"}}},
        {"rows without a root first", {{none, none}, {"SPY", "SPY"}}},
        {"text and none in one chunk", {{"SPY", "SPY"}, {"SPY", none}}},
    };
    for (const auto& [name, chunks] : cases) {
        SCOPED_TRACE(name);
        std::vector<proto::ResponseData> encoded;
        std::int64_t ms = 0;
        for (const Roots& roots : chunks) {
            std::vector<std::vector<DataValue>> rows;
            for (const auto& root : roots) {
                auto row = quote_row(++ms);
                row.push_back(root ? txt(*root) : null());
                rows.push_back(std::move(row));
            }
            encoded.push_back(chunk_of(table(kRootHeaders, rows)));
        }
        TypedCollect<QuoteTick> in_place;
        bool seen = false;
        for (const auto& c : encoded) ASSERT_TRUE(in_place.accept(proto::ResponseData(c), 4'194'304, seen));

        TypedCollect<QuoteTick> lent;
        ASSERT_TRUE(lent.accept(proto::ResponseData(encoded[0]), 4'194'304, seen));
        decode::ChunkView scratch;
        for (std::size_t i = 1; i < encoded.size(); ++i) {
            auto decoded = TypedCollect<QuoteTick>::decode_apart(encoded[i], 4'194'304, lent.header_list(), i, scratch);
            const Roots& roots = chunks[i];
            const bool shared = std::all_of(roots.begin(), roots.end(), [&](const auto& r) { return r == roots[0]; });
            EXPECT_EQ(std::holds_alternative<RootColumn::Uniform>(decoded.root.state), shared) << i;
            ASSERT_TRUE(lent.fold_decoded(decoded, seen));
        }
        auto want = std::move(in_place).finish();
        auto got = std::move(lent).finish();
        EXPECT_EQ(got.root, want.root);
        EXPECT_EQ(got.rows, want.rows);
    }
}

// Room for rows is reserved ahead only where untouched address space is free: not under
// a cap on the process's address space, nor under strict overcommit.
TEST(ReservingRows, OnlyWhereUntouchedMemoryIsFree) {
    int mode = EOF;
    if (std::FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "re")) {
        mode = std::fgetc(f);
        std::fclose(f);
    }
    EXPECT_EQ(util::untouched_memory_is_free(), mode == '0' || mode == '1');
    EXPECT_EXIT(
        {
            rlimit cap{};
            ::getrlimit(RLIMIT_AS, &cap);
            cap.rlim_cur = std::size_t{1} << 46;
            if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
            std::_Exit(util::untouched_memory_is_free() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

