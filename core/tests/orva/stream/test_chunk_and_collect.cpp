// Chunk-at-a-time decoding with the header rule, column presence of a chunk, and the
// typed collection of a whole stream from an in-memory source.
#include <gtest/gtest.h>

#include <deque>

#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/shard/merge.hpp"
#include "corvexa/orva/stream/chunk.hpp"
#include "corvexa/orva/stream/collect_response_stream.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::kvbe;
using namespace corvexa::orva;
using namespace corvexa::orva::stream;
using namespace corvexa::orva::test;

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

// The collection over the transport's stream and the sharded merge both take the
// collection's band as it is.
TEST(TypedCollection, BandsFitTheTransportAndTheMerge) {
    auto (*collect)(grpc::ServerStreaming, bool&) -> asio::awaitable<Result<TypedBand<QuoteTick>>> =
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
    using Text = std::optional<std::string_view>;
    const std::vector<Text> abc{Text{"ABC"}, Text{"ABC"}};
    for (RootColumn start : {RootColumn{}, RootColumn{RootColumn::Uniform{"ABC"}}, RootColumn{RootColumn::PerRow{{"A"}}}}) {
        RootColumn r = start;
        r.observe_chunk(3, {});
        EXPECT_EQ(r, start);
    }
    RootColumn r{RootColumn::Uniform{"ABC"}};
    r.observe_chunk(2, {});
    r.observe_chunk(2, abc);
    EXPECT_EQ(r.state, (decltype(r.state){RootColumn::Uniform{"ABC"}}));
}
