// Chunk decompression and table decoding: size limits, algorithms, the zstd output of a
// chunk decoded whole and a view's own buffer, and the table view agreeing with the full
// decoder.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk_rows.hpp"
#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/kept/budget.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa;
using namespace corvexa::orva;
using namespace corvexa::orva::test;
using decode::decode_data_table_with_max;
using decode::decompress_response_with_max;

namespace {

wire::Buffer bytes_of(std::size_t n, std::uint8_t fill = 'x') { return wire::Buffer(n, fill); }

// A DataTable payload of about `size` bytes: one header holding the padding.
wire::Buffer table_payload(std::size_t size) {
    return encode(table({std::string(size - 4, 'h')}, {}));
}

std::string display(const Result<proto::DataTable>& r) { return r ? "ok" : r.error().display(); }

// `payload` compressed as a stream of unknown length with a window of 2^`window_log` bytes.
proto::ResponseData zstd_with_window(const wire::Buffer& payload, int window_log) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log);
    proto::ResponseData r = zstd_chunk(payload);
    r.compressed_data.assign(ZSTD_compressBound(payload.size()) + 64, 0);
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer out{r.compressed_data.data(), r.compressed_data.size(), 0};
    // Fed first, ended after: a frame ended in the same call would know its size.
    ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end) != 0) {
    }
    r.compressed_data.resize(out.pos);
    // Its size unknown, the frame keeps the window asked for.
    EXPECT_EQ(ZSTD_getFrameContentSize(r.compressed_data.data(), r.compressed_data.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    return r;
}

}  // namespace

TEST(ChunkDecompression, UncompressedPayloadIsCappedAtTheLimitAndMovedOut) {
    const std::size_t limit = 1000;
    auto at_limit = decompress_response_with_max(plain_chunk(bytes_of(limit)), limit);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), limit);

    for (bool with_description : {false, true}) {
        auto chunk = plain_chunk(bytes_of(limit + 1));
        if (with_description) chunk.compression_description = proto::CompressionDescription{0, 0};
        auto over = decompress_response_with_max(std::move(chunk), limit);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().display(),
                  "decompression failed (decompressed payload size 1001 exceeds max_message_size 1000): "
                  "decompressed payload size 1001 exceeds max_message_size 1000");
    }
}

TEST(ChunkDecompression, AnnouncedSizeRefusals) {
    const auto payload = table_payload(64);
    struct Case {
        std::int32_t announced;
        std::size_t limit;
        std::string error;  // empty: decodes
    } cases[] = {
        {-1, 4'194'304, "decompressed payload size 18446744073709551615 exceeds max_message_size 4194304"},
        {4'194'305, 4'194'304, "decompressed payload size 4194305 exceeds max_message_size 4194304"},
        {4'194'304, 4'194'304, ""},
        {0, 4'194'304, ""},  // the buffer's own capacity bounds the output
        {10, 4'194'304, ""},  // understated, still within the capacity
    };
    for (const auto& c : cases) {
        auto r = decode_data_table_with_max(zstd_chunk(payload, c.announced), c.limit);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.announced << ": " << display(r);
        } else {
            ASSERT_FALSE(r) << c.announced;
            const auto* d = r.error().get_if<Error::Decompress>();
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->message, c.error);
        }
    }
    // The default limit is 4 MiB.
    EXPECT_FALSE(decode::decode_data_table(zstd_chunk(payload, 4'194'305)));
    EXPECT_TRUE(decode::decode_data_table(zstd_chunk(payload, 4'194'304)));
}

TEST(ChunkDecompression, OutputBeyondBufferOrLimitIsAZstdError) {
    // 2 MiB of output announced as 1 byte: more than the 1 MiB a chunk announcing less
    // gets, even after a chunk that announced its 2 MiB.
    const auto payload = table_payload(2 * 1024 * 1024);
    ASSERT_TRUE(decode_data_table_with_max(zstd_chunk(payload), 4'194'304));
    EXPECT_EQ(display(decode_data_table_with_max(zstd_chunk(payload, 1), 4'194'304)),
              "decompression failed (zstd: Destination buffer is too small): Destination buffer is too small");
    // Output larger than the limit never fits, whatever room the chunk had.
    EXPECT_FALSE(decode_data_table_with_max(zstd_chunk(payload, 1000), 1'000'000));
}

TEST(ChunkDecompression, UnknownAlgorithmCorruptFrameAndBadTable) {
    auto chunk = plain_chunk(table_payload(32));
    chunk.compression_description = proto::CompressionDescription{2, 0};
    EXPECT_EQ(display(decode_data_table_with_max(chunk, 4096)),
              "decompression failed (unknown algorithm: 2): unknown algorithm: 2");

    chunk.compression_description = proto::CompressionDescription{1, 0};
    EXPECT_EQ(display(decode_data_table_with_max(chunk, 4096)),
              "decompression failed (zstd: Unknown frame descriptor): Unknown frame descriptor");

    // A header whose length runs past the end of the payload.
    wire::Buffer cut = {0x0A, 0x05, 'a', 'b'};
    const auto r = decode_data_table_with_max(plain_chunk(cut), 4096);
    ASSERT_FALSE(r);
    const auto* d = r.error().get_if<Error::Decode>();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(std::holds_alternative<DecodeErrorKind::Protobuf>(d->kind.v));
    EXPECT_EQ(d->message, "failed to decode Protobuf message: DataTable.headers: buffer underflow");
    EXPECT_EQ(r.error().display(), "decode failed (protobuf decode: " + d->message + "): " + d->message);
}

TEST(ChunkDecompression, ResultsAreExactAfterALargerChunkAndOnThreadsAtOnce) {
    const auto big = bytes_of(3 * 1024 * 1024, 'a');
    const auto small = bytes_of(1024, 'b');
    auto first = decompress_response_with_max(zstd_chunk(big), 4'194'304);
    auto second = decompress_response_with_max(zstd_chunk(small), 4'194'304);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), big.size());
    EXPECT_EQ(*second, small);

    // No chunk's output is another's, however many threads decode at once.
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const auto mine = bytes_of(100'000 + t, static_cast<std::uint8_t>('a' + t));
            for (int i = 0; i < 20; ++i) {
                auto r = decompress_response_with_max(zstd_chunk(mine), 4'194'304);
                if (!r || *r != mine) return;
            }
            ++ok;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, 4);
}

// A chunk decoded whole is decompressed into a block lent for it alone: no thread keeps
// an output buffer of its own, so the threads that take turns decoding a stream's chunks
// share one block, counted in the process's budget, and it goes back once the library
// was idle.
TEST(ChunkDecompression, AChunkDecodedWholeLeavesNoBufferWithItsThreadAndItsBlockGoesBackWhenIdle) {
    util::KeptBlocks& unpacked = util::unpacked_blocks();
    util::hand_back_idle_stores();
    ASSERT_EQ(util::kept_block_bytes(unpacked), 0u);
    const auto payload = table_payload(3 * 1024 * 1024);
    const std::size_t block = util::block_class(payload.size());
    const proto::ResponseData chunk = zstd_chunk(payload);
    for (int t = 0; t < 4; ++t) {
        std::thread([&] { EXPECT_TRUE(decode_data_table_with_max(chunk, 4'194'304)); }).join();
        EXPECT_EQ(util::kept_block_bytes(unpacked), block) << "chunk " << t << ": one block serves each thread in turn";
    }
    EXPECT_GE(util::kept_memory().kept(), block) << "counted in the process's budget";
    ASSERT_TRUE(decompress_response_with_max(zstd_chunk(bytes_of(1024)), 4'194'304));
    EXPECT_EQ(util::kept_block_bytes(unpacked), block + decode::ZSTD_INITIAL_BUFFER_CAPACITY)
        << "a small chunk gets the least room, a block of its own class";

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (util::kept_block_bytes(unpacked) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(util::kept_block_bytes(unpacked), 0u) << "handed back once the library was idle";
}

TEST(ChunkView, AgreesWithTheFullDecoderOnEveryEncoding) {
    const auto t = table({"ms_of_day", "bid", "note", "when"},
                         {{num(1), px(12345, 8), txt("é"), ts(1'700'000'000'000)},
                          {null(), px(0, 0), unset()},
                          {},
                          {num(-5), px(-1, 20), txt(""), null(), num(7)}});
    auto canonical = encode(t);
    // Non-canonical forms the fast reader hands to the full decoder: a header after a
    // row, an unknown field, and a cell whose oneof switches case.
    auto header_last = canonical;
    wire::put_bytes(header_last, 1, "late");
    auto unknown = canonical;
    wire::put_key(unknown, 9, wire::WireType::Varint);
    wire::put_varint(unknown, 3);
    wire::Buffer switched;
    {
        wire::Buffer cell = encode_cell(num(1));
        const auto second = encode_cell(txt("x"));
        cell.insert(cell.end(), second.begin(), second.end());
        wire::Buffer row;
        put_message(row, 1, cell);
        put_message(switched, 2, row);
    }
    // Varints of every length from one to ten bytes, in every kind of cell and as the
    // table's last bytes; a Number cell holding a second Number field (the last wins).
    const std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
    std::vector<std::vector<DataValue>> rows;
    for (int bits = 0; bits <= 56; bits += 7) {
        const std::int64_t v = (std::int64_t{1} << bits) - 1;
        rows.push_back({num(v), num(v + 1), px(static_cast<std::int32_t>(v), bits % 20), ts(v), num(-v - 1)});
    }
    rows.push_back({num(std::numeric_limits<std::int64_t>::max()), num(int_min), px(-1, 19),
                    px(std::numeric_limits<std::int32_t>::min(), 1), ts(-1)});
    const auto varints = encode(table({"a", "b", "c", "d", "e"}, rows));
    auto merged = varints;
    {
        const wire::Buffer cell = {0x10, 0x81, 0x01, 0x10, 0x05};
        wire::Buffer row;
        put_message(row, 1, cell);
        put_message(merged, 2, row);
    }
    for (const auto& payload : {canonical, header_last, unknown, switched, varints, merged}) {
        auto full = decode_data_table_with_max(plain_chunk(payload), 1 << 20);
        ASSERT_TRUE(full);
        const auto expected = decode::TableView::of(*full);
        for (bool compressed : {false, true}) {
            decode::ChunkView view;
            ASSERT_TRUE(decode::decode_chunk_view(compressed ? zstd_chunk(payload) : plain_chunk(payload), 1 << 20, view));
            if (!view.table().load(0, view.table().rows())) {
                // Only the full decoder reads this encoding: the view is rebuilt from it.
                auto settled = view.settle_failure();
                ASSERT_TRUE(settled);
                EXPECT_FALSE(*settled);
            }
            auto& got = view.table();
            ASSERT_TRUE(got.load(0, got.rows()));
            ASSERT_EQ(std::vector<std::string_view>(got.headers().begin(), got.headers().end()),
                      std::vector<std::string_view>(expected.headers().begin(), expected.headers().end()));
            ASSERT_EQ(got.rows(), expected.rows());
            for (std::size_t r = 0; r < got.rows(); ++r) {
                ASSERT_EQ(got.row(r).size(), expected.row(r).size()) << r;
                for (std::size_t c = 0; c < got.row(r).size(); ++c) {
                    const auto& a = got.row(r)[c];
                    const auto& b = expected.row(r)[c];
                    EXPECT_EQ(a.kind, b.kind);
                    if (a.kind == proto::DataValue::Case::Text) {
                        EXPECT_EQ(a.text_view(), b.text_view());
                    } else if (a.kind != proto::DataValue::Case::Null) {
                        EXPECT_EQ(std::pair(a.number, a.aux), std::pair(b.number, b.aux));
                    }
                }
            }
        }
    }
}

TEST(ChunkView, DecodeErrorsWinOverRowErrors) {
    // A bad cell in the first block and a malformed row in a later one: the table's
    // decode error is reported, as when the whole table is decoded first.
    auto t = table_of({"ms_of_day", "bid", "ask"}, 600, [](std::size_t i) {
        return std::vector<DataValue>{i == 3 ? txt("x") : num(1), num(2), num(3)};
    });
    auto payload = encode(t);
    payload.insert(payload.end(), {0x12, 0x03, 0x0A, 0x05, 0x10});
    decode::ChunkView view;
    auto rows = stream::decode_chunk_rows<corvexa::kvbe::QuoteTick>(zstd_chunk(payload), 1 << 20, view);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().display(), decode_data_table_with_max(plain_chunk(payload), 1 << 20).error().display());

    // Without the malformed row the cell error stands; a row only the full decoder reads
    // (a cell whose case switches) still decodes.
    payload = encode(t);
    rows = stream::decode_chunk_rows<corvexa::kvbe::QuoteTick>(zstd_chunk(payload), 1 << 20, view);
    EXPECT_EQ(rows.error().display(),
              "decode failed (codec: column `ms_of_day` (index 0, row 3): expected Number|Timestamp, got Text): "
              "column `ms_of_day` (index 0, row 3): expected Number|Timestamp, got Text");
    t.data_table[3].values[0] = num(1);
    payload = encode(t);
    wire::Buffer switched_cell = encode_cell(txt("x"));
    const auto number = encode_cell(num(9));
    switched_cell.insert(switched_cell.end(), number.begin(), number.end());
    wire::Buffer row;
    put_message(row, 1, switched_cell);
    put_message(row, 1, encode_cell(num(2)));
    put_message(row, 1, encode_cell(num(3)));
    put_message(payload, 2, row);
    rows = stream::decode_chunk_rows<corvexa::kvbe::QuoteTick>(plain_chunk(payload), 1 << 20, view);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 601u);
    EXPECT_EQ(rows->back().ms_of_day, 9);
}

TEST(ChunkView, ErrorsMatchTheFullDecoder) {
    const std::vector<wire::Buffer> bad = {
        {0x0A, 0x05, 'a', 'b'},             // truncated header
        {0x12, 0x03, 0x0A, 0x05, 0x10},     // cell longer than its row
        {0x0A, 0x02, 0xC3, 0x28},           // header not UTF-8
        {0x12, 0x04, 0x0A, 0x02, 0x10, 0x80},  // varint cut off
        // a ten-byte varint above 64 bits
        {0x12, 0x0D, 0x0A, 0x0B, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
        // a price's first varint running past its body, with a good row after it
        {0x12, 0x07, 0x0A, 0x05, 0x1A, 0x03, 0x08, 0x80, 0x80,
         0x12, 0x0C, 0x0A, 0x02, 0x10, 0x01, 0x0A, 0x02, 0x10, 0x02, 0x0A, 0x02, 0x10, 0x03},
    };
    for (const auto& payload : bad) {
        auto full = decode_data_table_with_max(plain_chunk(payload), 4096);
        decode::ChunkView view;
        auto fast = stream::decode_chunk_rows<corvexa::kvbe::QuoteTick>(plain_chunk(payload), 4096, view);
        ASSERT_FALSE(full);
        ASSERT_FALSE(fast);
        EXPECT_EQ(fast.error().display(), full.error().display());
    }
}

// Reading a chunk in place (the decode pool reads chunks a collection may want again)
// gives the table or the error a chunk handed over gives, and leaves the chunk as it was.
TEST(ChunkView, ReadInPlaceAgreesWithAChunkHandedOver) {
    const auto payload = encode(table({"ms_of_day", "bid"}, {{num(1), px(5, 10)}, {num(2), px(6, 10)}}));
    auto unknown = plain_chunk(payload);
    unknown.compression_description = proto::CompressionDescription{2, 0};
    auto corrupt = plain_chunk(payload);
    corrupt.compression_description = proto::CompressionDescription{1, 0};
    const std::vector<std::pair<const char*, proto::ResponseData>> cases{
        {"plain", plain_chunk(payload)},
        {"zstd", zstd_chunk(payload)},
        {"plain over the limit", plain_chunk(bytes_of(5000))},
        {"zstd announced over the limit", zstd_chunk(payload, 5000)},
        {"unknown algorithm", unknown},
        {"corrupt frame", corrupt},
        {"not a table", plain_chunk({0x0A, 0x05, 'a', 'b'})},
    };
    auto rows_or_error = [](const VoidResult& r, decode::ChunkView& view) {
        if (!r) return r.error().display();
        auto table = view.take_table();
        return table ? std::to_string(table->data_table.size()) + " rows" : table.error().display();
    };
    for (const auto& [name, chunk] : cases) {
        SCOPED_TRACE(name);
        decode::ChunkView handed, in_place;
        const auto want = rows_or_error(decode::decode_chunk_view(proto::ResponseData(chunk), 4096, handed), handed);
        const proto::ResponseData before = chunk;
        const auto got = rows_or_error(decode::decode_chunk_view_in_place(chunk, 4096, in_place), in_place);
        EXPECT_EQ(got, want);
        EXPECT_EQ(chunk, before);
    }
}

// A view's zstd buffer hands back what a full-size chunk needed past its first megabyte,
// and serves the next chunk as before.
TEST(ChunkView, SpareBufferPagesAreHandedBack) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto resident_pages = [page](const std::uint8_t* from, std::size_t bytes) {
        const auto first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
        const auto last = (reinterpret_cast<std::uintptr_t>(from) + bytes) / page * page;
        std::vector<unsigned char> in((last - first) / page);
        if (::mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return std::size_t{0};
        return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    };
    const std::size_t first_mib = decode::ZSTD_INITIAL_BUFFER_CAPACITY;
    decode::UnpackBuffer buffer;
    std::uint8_t* bytes = buffer.room_for(3 * first_mib);
    ASSERT_EQ(buffer.capacity(), 3 * first_mib);
    std::fill_n(bytes, buffer.capacity(), std::uint8_t{7});
    EXPECT_GT(resident_pages(bytes + first_mib, 2 * first_mib), 0u);
    EXPECT_EQ(buffer.spare_bytes(), 2 * first_mib);  // what release_spare() hands back
    (void)buffer.room_for(first_mib / 2);
    EXPECT_EQ(buffer.spare_bytes(), 2 * first_mib);  // a smaller chunk leaves the pages written before
    buffer.release_spare();
    EXPECT_EQ(buffer.spare_bytes(), 0u);
    EXPECT_EQ(resident_pages(bytes + first_mib, 2 * first_mib), 0u);
    EXPECT_GT(resident_pages(bytes, first_mib), 0u);
    EXPECT_EQ(buffer.room_for(3 * first_mib), bytes);  // kept, only its pages went back

    // Through a view: a large chunk, its pages handed back, then the next chunk.
    const auto big = encode(table({std::string(2 * first_mib, 'h')}, {}));
    const auto small = encode(table({"ms_of_day"}, {{num(1)}, {num(2)}}));
    decode::ChunkView view;
    ASSERT_TRUE(decode::decode_chunk_view(zstd_chunk(big), 4'194'304, view));
    EXPECT_EQ(view.table().headers()[0].size(), 2 * first_mib);
    view.release_spare();
    ASSERT_TRUE(decode::decode_chunk_view(zstd_chunk(small), 4'194'304, view));
    ASSERT_TRUE(view.table().load(0, view.table().rows()));
    EXPECT_EQ(view.table().rows(), 2u);
    ASSERT_TRUE(decode::decode_chunk_view(zstd_chunk(big), 4'194'304, view));
    EXPECT_EQ(view.table().headers()[0], std::string(2 * first_mib, 'h'));
}

// A chunk's leading header list from the first bytes of its payload alone: given only
// when those bytes hold the whole list and the first row after it; anything else is left
// to the full read.
TEST(ChunkView, LeadingHeadersComeFromTheFirstBytesOnly) {
    using decode::leading_headers;
    using Headers = std::optional<std::vector<std::string>>;
    const std::vector<std::string> names{"ms_of_day", "bid", "ask"};
    std::vector<std::vector<DataValue>> many_rows;
    for (int i = 0; i < 20'000; ++i) many_rows.push_back({num(i), px(100 + i, 4), px(101 + i, 4)});
    const auto payload = encode(table(names, many_rows));
    ASSERT_GT(payload.size(), std::size_t{256} << 10);  // far more than is read
    EXPECT_EQ(leading_headers(zstd_chunk(payload), 4'194'304), Headers(names));
    EXPECT_EQ(leading_headers(plain_chunk(payload), 4'194'304), Headers(names));

    // A header after the rows is not seen: the list given is the one before them.
    auto header_last = encode(table({"ms_of_day", "bid"}, {{num(1), px(1, 4)}}));
    wire::put_bytes(header_last, 1, "ask");
    EXPECT_EQ(leading_headers(zstd_chunk(header_last), 4'194'304), Headers({"ms_of_day", "bid"}));

    const struct {
        const char* name;
        proto::ResponseData chunk;
    } none[] = {
        {"no rows", zstd_chunk(encode(table(names, {})))},
        {"no headers", zstd_chunk(encode(table({}, {{num(1)}})))},
        {"headers longer than the bytes read", zstd_chunk(encode(table({std::string(100'000, 'h')}, {{num(1)}})))},
        {"a header that is not UTF-8", zstd_chunk(encode(table({"\xff"}, {{num(1)}})))},
        {"announced over the limit", zstd_chunk(payload, 5'000'000)},
        {"plain over the limit", plain_chunk(bytes_of(5'000'000))},
        {"a corrupt frame", [] {
             auto c = zstd_chunk(encode(table({"a"}, {{num(1)}})));
             std::fill(c.compressed_data.begin(), c.compressed_data.end(), std::uint8_t{0xEE});
             return c;
         }()},
        {"a truncated header", plain_chunk({0x0A, 0x05})},
        {"a frame asking for a 32 MiB window", zstd_with_window(encode(table(names, {{num(1), px(1, 4), px(2, 4)}})), 25)},
    };
    for (const auto& c : none) EXPECT_EQ(leading_headers(c.chunk, 4'194'304), std::nullopt) << c.name;
    // That frame still reads whole.
    EXPECT_TRUE(decode_data_table_with_max(none[std::size(none) - 1].chunk, 4'194'304));

    // Whole chunks decompress as before afterwards.
    const auto again = decode_data_table_with_max(zstd_chunk(payload), 4'194'304);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data_table.size(), 20'000u);
}
