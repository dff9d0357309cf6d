// A recorded response collected on the pull's road (collect_recorded_in_order) against
// the one-thread reading it replaces: the recording joined into one table
// (merge_recorded_chunks) and decoded once, which must give the same rows, columns and
// symbols, and the same failing chunk, stage and text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/orva/client/typed_rows.hpp"
#include "corvexa/orva/stream/collect_recorded.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/recorded.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::kvbe;
using namespace corvexa::orva;
using namespace corvexa::orva::stream;
using namespace corvexa::orva::test;

namespace {

using Stage = RecordedChunkError::Stage;

// The message as the server sends it.
wire::Buffer message_bytes(const proto::ResponseData& r) {
    wire::Buffer out;
    wire::put_bytes(out, 1, {reinterpret_cast<const char*>(r.compressed_data.data()), r.compressed_data.size()});
    if (r.compression_description) {
        wire::Buffer inner;
        wire::put_key(inner, 1, wire::WireType::Varint);
        wire::put_varint(inner, static_cast<std::uint64_t>(r.compression_description->algo));
        put_message(out, 2, inner);
    }
    wire::put_key(out, 3, wire::WireType::Varint);
    wire::put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(r.original_size)));
    return out;
}

// What may go wrong in a recording, and where.
struct Damage {
    std::optional<std::size_t> rejected_cell = std::nullopt;  // a text in the bid column half way through the chunk
    std::optional<std::size_t> drift = std::nullopt;          // a shorter header list
    std::optional<std::size_t> bad_table = std::nullopt;      // a payload that is no DataTable
    std::optional<std::size_t> cut_message = std::nullopt;    // the second half of the message lost
    std::optional<std::size_t> root_switch = std::nullopt;    // another root from this chunk on
    std::size_t headerless_lead = 0;           // chunks with rows before the first header list
};

const std::vector<std::string> kHeaders{"ms_of_day", "bid", "ask", "expiration", "strike", "right", "root"};

// `chunks` messages of `rows` quotes each; every third chunk repeats no header list, and
// the compressed and plain forms alternate.
std::vector<wire::Buffer> recording(std::size_t chunks, std::size_t rows, const Damage& d = {}) {
    std::vector<wire::Buffer> out;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::string root = d.root_switch && c >= *d.root_switch ? "QQQ" : "SPY";
        DataTable t = table_of(c < d.headerless_lead || c % 3 == 1 ? std::vector<std::string>{} : kHeaders, rows,
                               [&](std::size_t i) {
                                   std::vector<DataValue> row{num(static_cast<std::int64_t>(c * rows + i)),
                                                              px(static_cast<std::int32_t>(100 + i % 7), 10),
                                                              px(101, 10), num(20240315), px(4500, 8), txt("C"),
                                                              txt(root)};
                                   if (d.rejected_cell == c && i == rows / 2) row[1] = txt("x");
                                   return row;
                               });
        if (d.drift == c) t.headers = {"ms_of_day", "bid"};
        proto::ResponseData message = d.bad_table == c ? plain_chunk({0x0A, 0x05}) : c % 2 ? plain_chunk(encode(t))
                                                                                           : zstd_chunk(encode(t));
        wire::Buffer bytes = message_bytes(message);
        if (d.cut_message == c) bytes.resize(bytes.size() / 2);
        out.push_back(std::move(bytes));
    }
    return out;
}

std::vector<std::span<const std::uint8_t>> views_of(const std::vector<wire::Buffer>& chunks) {
    return {chunks.begin(), chunks.end()};
}

// The failing chunk of a recording as the one-thread reading gives it, for the table below.
struct Expected {
    std::optional<Stage> stage = std::nullopt;          // none: rows, or the row decoder's error
    std::size_t chunk = 0;
    bool rows_rejected = false;
};

}  // namespace

TEST(RecordedOnThePullsRoad, SameRowsAndErrorsAsTheOneThreadReading) {
    ASSERT_GE(decode_pool_workers(), 1u);
    const struct {
        const char* name;
        std::vector<wire::Buffer> chunks;
        Expected expected;
    } cases[] = {
        {"no chunk", {}, {}},
        {"a single chunk", recording(1, 300), {}},
        {"many small chunks", recording(40, 300), {}},
        // Rows past a piece: the chunks are decoded into their places in the reserved vector.
        {"chunks of many rows", recording(6, 8'000), {}},
        {"the root changes half way", recording(40, 300, {.root_switch = 20}), {}},
        {"rows before the first header list", recording(12, 300, {.headerless_lead = 3}), {}},
        {"a rejected cell in the middle", recording(40, 300, {.rejected_cell = 25}), {.rows_rejected = true}},
        {"a bad table in the middle", recording(40, 300, {.bad_table = 17}), {Stage::Table, 17}},
        {"a bad table in a chunk of many rows", recording(6, 8'000, {.bad_table = 4}), {Stage::Table, 4}},
        {"a cut message in the middle", recording(40, 300, {.cut_message = 21}), {Stage::Message, 21}},
        {"header drift", recording(40, 300, {.drift = 9}), {Stage::Headers, 9}},
        {"header drift in a chunk of many rows", recording(6, 8'000, {.drift = 3}), {Stage::Headers, 3}},
        {"a rejected cell, then a bad table", recording(40, 300, {.rejected_cell = 5, .bad_table = 30}),
         {Stage::Table, 30}},
        {"a rejected cell, then a drift", recording(40, 300, {.rejected_cell = 12, .drift = 30}),
         {Stage::Headers, 30}},
        {"a bad table, then a cut message", recording(40, 300, {.bad_table = 8, .cut_message = 9}),
         {Stage::Table, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto views = views_of(c.chunks);
        auto got = collect_recorded_in_order<QuoteTick>(views, util::Stop::never());
        auto merged = merge_recorded_chunks(views);
        if (c.expected.stage) {
            ASSERT_FALSE(merged);
            EXPECT_EQ(merged.error().stage, *c.expected.stage);
            EXPECT_EQ(merged.error().chunk, c.expected.chunk);
            ASSERT_FALSE(got);
            const auto* chunk = std::get_if<RecordedChunkError>(&got.error());
            ASSERT_NE(chunk, nullptr) << std::get<Error>(got.error()).display();
            EXPECT_EQ(chunk->stage, merged.error().stage);
            EXPECT_EQ(chunk->chunk, merged.error().chunk);
            EXPECT_EQ(chunk->detail, merged.error().detail);
            continue;
        }
        ASSERT_TRUE(merged) << merged.error().detail;
        auto want = ticks_of_table<QuoteTick>(*merged);
        ASSERT_EQ(bool(want), !c.expected.rows_rejected);
        if (!want) {
            ASSERT_FALSE(got);
            const auto* error = std::get_if<Error>(&got.error());
            ASSERT_NE(error, nullptr) << std::get<RecordedChunkError>(got.error()).detail;
            EXPECT_EQ(error->display(), want.error().display());
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rows, want->rows);
        EXPECT_EQ(got->presence, want->presence);
    }
}

TEST(RecordedOnThePullsRoad, AStopEndsItWithTheCancellationEvenWhereAChunkIsBad) {
    // Requested before or during the collection: the cancellation, never rows, and never a
    // chunk blamed for it.
    std::stop_source stopped;
    stopped.request_stop();
    for (auto chunks : {recording(40, 300, {}), recording(40, 300, {.bad_table = 17})}) {
        const auto views = views_of(chunks);
        auto got = collect_recorded_in_order<QuoteTick>(views, util::Stop(stopped.get_token()));
        ASSERT_FALSE(got);
        const auto* error = std::get_if<Error>(&got.error());
        ASSERT_NE(error, nullptr) << std::get<RecordedChunkError>(got.error()).detail;
        EXPECT_TRUE(util::is_cancelled(*error)) << error->display();
    }
}
