// Walking and decoding flat-file blobs: layout faults, entry faults, FIT rows and prices.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <new>

#include "blob_bytes.hpp"
#include "corvexa/flatfiles/blob.hpp"
#include "corvexa/util/cancelled.hpp"
#include "support/peer_process.hpp"
#include "support/process_memory.hpp"

namespace corvexa::flatfiles {
namespace {

using test::blob;
using test::blob_of;
using test::Bytes;
using test::fit;
using test::RawEntry;

std::string error_of(const Bytes& b, SecType sec = SecType::STOCK) {
    auto h = parse_header(b);
    if (!h) return h.error().display();
    auto s = slice_sections(b, *h);
    if (!s) return s.error().display();
    auto r = walk_blob(*h, *s, sec, util::Stop::never(), [](const IndexEntry&, std::span<const std::int32_t>) -> VoidResult { return {}; });
    return r ? std::string() : r.error().display();
}

Rows rows_of(const Bytes& block, std::size_t n) {
    Rows rows;
    auto r = decode_block(block, n, rows);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return rows;
}

const std::string kEof = "IO error: failed to fill whole buffer";
std::string internal(std::string_view m) { return Error::config_internal(m).display(); }
std::string codec(std::string_view m) { return Error::decode_codec(m).display(); }

TEST(FlatFileBlob, HeaderAndSectionFaults) {
    Bytes four_k;
    test::put(four_k, 4096, 4);
    for (int i = 0; i < 4096; ++i) test::put(four_k, 1, 4);
    test::put(four_k, 0, 16);
    EXPECT_EQ(error_of(four_k), "");

    Bytes too_many;
    test::put(too_many, 4097, 4);
    EXPECT_EQ(error_of(too_many), internal("flatfiles: fmt_count 4097 out of plausible range"));

    Bytes announces_index;  // 0 columns, INDEX of 10 bytes that are not there
    test::put(announces_index, 0, 4);
    test::put(announces_index, 10, 8);
    test::put(announces_index, 0, 8);
    EXPECT_EQ(error_of(announces_index), internal("flatfiles: blob truncated — header expected 30 bytes total, got 20"));

    Bytes negative;
    test::put(negative, 0, 4);
    test::put(negative, static_cast<std::uint64_t>(-1), 8);
    test::put(negative, 0, 8);
    EXPECT_EQ(error_of(negative), internal("flatfiles: negative section length(s) — index=-1, data=0"));

    Bytes huge;  // lengths whose sum overflows 64 bits
    test::put(huge, 0, 4);
    test::put(huge, 0x7FFF'FFFF'FFFF'FFFFull, 8);
    test::put(huge, 0x7FFF'FFFF'FFFF'FFFFull, 8);
    EXPECT_EQ(error_of(huge), internal("flatfiles: header lengths overflow usize (data_start=9223372036854775827, "
                                       "data_byte_len=9223372036854775807)"));

    EXPECT_EQ(error_of(Bytes{0, 0, 0}), kEof);
    EXPECT_EQ(error_of(Bytes{0, 0, 0, 1, 0, 0}), kEof);

    Bytes empty = blob({}, {}, {});
    empty.push_back(0xAA);  // trailing bytes are ignored
    EXPECT_EQ(error_of(empty), "");
}

TEST(FlatFileBlob, ColumnKinds) {
    auto h = parse_header(blob({1, 3, 245, 4294967295u, 4, 103, 4}, {}, {}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->fields[0].name(), "ms_of_day");
    EXPECT_EQ(h->fields[1].name(), "unknown_3");
    EXPECT_EQ(h->fields[2].name(), "unknown_245");
    EXPECT_EQ(h->fields[3].name(), "unknown_-1");
    EXPECT_TRUE(h->fields[5].is_price());
    EXPECT_FALSE(h->fields[0].is_price());
    EXPECT_EQ(h->price_type_index, 4u);  // the first price_type column only
    EXPECT_EQ(data_indices(h->fields, h->price_type_index), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
}

TEST(FlatFileBlob, EntryFaults) {
    struct Case {
        std::string name;
        Bytes blob;
        SecType sec;
        std::string error;
    };
    const auto one = [](RawEntry e, SecType sec, Bytes data = {}) {
        e.option = sec == SecType::OPTION;
        return blob({1}, test::entry_bytes(e), data);
    };
    Bytes zero_body;
    test::put(zero_body, 0, 2);
    const Case cases[] = {
        {"body length 0", blob({1}, zero_body, {}), SecType::STOCK, kEof},
        {"one length byte", blob({1}, Bytes{0}, {}), SecType::STOCK, kEof},
        {"framed too long", one({.root = "ABC", .body_len_delta = 1}, SecType::STOCK), SecType::STOCK,
         codec("flatfiles INDEX: entry framed 9 bytes but decoded 8")},
        {"bad right", one({.root = "X", .right = 'c'}, SecType::OPTION), SecType::OPTION,
         codec("flatfiles OPTION: invalid right byte 99 (expected b'C' or b'P')")},
        {"bad expiration", one({.root = "X", .expiration = 20230229}, SecType::OPTION), SecType::OPTION,
         codec("flatfiles OPTION: invalid expiration YYYYMMDD 20230229")},
        {"bad trading date", one({.root = "X", .date = 99}, SecType::INDEX), SecType::INDEX,
         codec("flatfiles INDEX: invalid trading-date YYYYMMDD 99")},
        {"non-UTF-8 root", one({.root = "h\xff"}, SecType::STOCK), SecType::STOCK,
         codec("flatfiles STOCK: non-UTF-8 root bytes [104, 255]")},
        {"reversed block", one({.root = "X", .start = 10, .end = 5}, SecType::STOCK), SecType::STOCK,
         codec("flatfiles INDEX: block_start=10 after block_end=5")},
        {"negative block", one({.root = "X", .start = -1, .end = 5}, SecType::STOCK), SecType::STOCK,
         codec("flatfiles INDEX: negative block offsets start=-1 end=5")},
        {"block past DATA", one({.root = "X", .start = 0, .end = 3}, SecType::STOCK, Bytes{0x1D}), SecType::STOCK,
         internal("flatfiles: INDEX block bounds [0, 3) escape DATA section (1 bytes)")},
        {"stock layout read as option", one({.root = "X"}, SecType::STOCK), SecType::OPTION, kEof},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.blob, c.sec), c.error) << c.name;

    // A truncated trailer ends the walk: the error, then nothing.
    Bytes index = test::entry_bytes({.root = "X"});
    index.resize(index.size() - 3);
    const Bytes b = blob({1}, index, {});
    auto h = parse_header(b);
    auto s = slice_sections(b, *h);
    IndexIter it(s->index, SecType::STOCK);
    auto first = it.next();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().display(), kEof);
    EXPECT_FALSE(it.next());
}

TEST(FlatFileBlob, BlockRowsAreChangesAgainstThePreviousRow) {
    // Row 1: 10, 20, 30. Row 2 carries changes for two fields only. Row 3 all three.
    EXPECT_EQ(rows_of(fit("10B20B30D0" "5BE2D0" "1B1B1D"), 3),
              (Rows{{10, 20, 30}, {15, 18, 30}, {16, 19, 31}}));
    // A marker row between two data rows is skipped and keeps the chain.
    EXPECT_EQ(rows_of(fit("1B2D" "CE0D" "1D"), 2), (Rows{{1, 2}, {2, 2}}));
    // Changes wrap at 32 bits.
    EXPECT_EQ(rows_of(fit("2147483647D0" "1D"), 1), (Rows{{2147483647}, {-2147483647 - 1}}));
    // The first row may carry fewer fields than the header: zeros follow.
    EXPECT_EQ(rows_of(fit("7D"), 3), (Rows{{7, 0, 0}}));
    EXPECT_TRUE(rows_of({}, 0).empty());

    Rows rows;
    EXPECT_EQ(decode_block(fit("1B2B3D"), 2, rows).error().display(),
              codec("flatfiles: FIT row wider than header column count"));
    EXPECT_EQ(decode_block(fit("1B2D" "1B2"), 2, rows).error().display(), codec("flatfiles: FIT block truncated mid-row"));
    EXPECT_EQ(decode_block(fit("1D"), 0, rows).error().display(),
              codec("flatfiles: zero-column header with non-empty data"));
}

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own mappings need an uncapped address space
// One-byte rows under the widest header: each row is 16 KiB of values, so a block's rows
// held at once would need 1 GiB here. A walk holds one row at a time (in a forked child
// whose address space is capped well below that).
TEST(FlatFileBlob, AWalkHoldsOneRowOfABlockAtATime) {
    constexpr std::size_t kRows = 64 * 1024;
    Bytes codes_and_more;
    test::put(codes_and_more, kMaxColumns, 4);
    for (std::uint32_t c = 0; c < kMaxColumns; ++c) test::put(codes_and_more, 1000 + c, 4);
    const Bytes block(kRows, 0x1D);  // the field 1, then the end of the row
    const Bytes index = test::entry_bytes({.root = "A", .start = 0, .end = static_cast<std::int64_t>(block.size())});
    test::put(codes_and_more, index.size(), 8);
    test::put(codes_and_more, block.size(), 8);
    Bytes b = codes_and_more;
    b.insert(b.end(), index.begin(), index.end());
    b.insert(b.end(), block.begin(), block.end());

    const auto walk_in_capped_space = [&] {
        const rlimit cap{test_support::mapped_bytes() + (std::size_t{256} << 20), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(90);
        std::size_t rows = 0;
        try {
            auto h = parse_header(b);
            auto s = slice_sections(b, *h);
            auto r = walk_blob(*h, *s, SecType::STOCK, util::Stop::never(), [&](const IndexEntry&, std::span<const std::int32_t> row) -> VoidResult {
                rows += row.size() == kMaxColumns && row[0] == static_cast<std::int32_t>(rows + 1) ? 1 : 0;
                return {};
            });
            ::_exit(r && rows == kRows ? 0 : 91);
        } catch (const std::bad_alloc&) {
            ::_exit(92);
        }
    };
    EXPECT_EXIT(walk_in_capped_space(), ::testing::ExitedWithCode(0), "");
}
#endif

// A stop asked for while a block of one-byte rows under the widest header is walked is
// seen after as many cells as for narrow rows, not after as many rows: each row here
// becomes 4,096 values at its receiver.
TEST(FlatFileBlob, AStopIsSeenWithinAFixedNumberOfCells) {
    Bytes b;
    test::put(b, kMaxColumns, 4);
    for (std::uint32_t c = 0; c < kMaxColumns; ++c) test::put(b, 1000 + c, 4);
    const Bytes block(70'000, 0x1D);
    const Bytes index = test::entry_bytes({.root = "A", .start = 0, .end = static_cast<std::int64_t>(block.size())});
    test::put(b, index.size(), 8);
    test::put(b, block.size(), 8);
    b.insert(b.end(), index.begin(), index.end());
    b.insert(b.end(), block.begin(), block.end());
    auto h = parse_header(b);
    auto s = slice_sections(b, *h);
    std::atomic<bool> stop{false};
    std::size_t rows = 0;
    auto r = walk_blob(*h, *s, SecType::STOCK, util::Stop(stop),
                       [&](const IndexEntry&, std::span<const std::int32_t>) -> VoidResult {
                           stop = true;
                           ++rows;
                           return {};
                       });
    EXPECT_TRUE(!r && util::is_cancelled(r.error()));
    EXPECT_LE(rows, kStopCheckCells / kMaxColumns);
}

TEST(FlatFileBlob, Prices) {
    EXPECT_EQ(decode_price(15025, 8), 150.25);
    EXPECT_EQ(decode_price(15025, 10), 15025.0);
    EXPECT_EQ(decode_price(15025, 0), 0.0);
    EXPECT_EQ(decode_price(3, 12), 300.0);
    EXPECT_EQ(decode_price(1, 20).error().display(), codec("flatfile price_type 20 outside valid range [0, 19]"));
    EXPECT_EQ(decode_price(1, -1).error().display(), codec("flatfile price_type -1 outside valid range [0, 19]"));
}

TEST(FlatFileBlob, DecodesRowsInMemory) {
    const std::string dir = test_support::make_temp_dir("ffblob");
    const auto decode = [&](const Bytes& b, SecType sec) {
        test::write_file(dir + "/b", b);
        return decode_to_memory(dir + "/b", sec, util::Stop::never());
    };
    // OPTION with price_type: bid is a price, ms_of_day stays an integer; empty block adds nothing.
    auto rows = decode(blob_of({1, 4, 103}, {{.root = "SPX", .option = true, .right = 'P', .strike = 152500},
                                             {.root = "SPY", .option = true}},
                               {fit("34200000B8B152D0" "1B0B1D"), {}}),
                       SecType::OPTION);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    const FlatFileRow& r = (*rows)[1];
    EXPECT_EQ(r.symbol, "SPX");
    EXPECT_EQ(r.expiration, 20240119);
    EXPECT_EQ(r.strike, 152.5);
    EXPECT_EQ(r.right, 'P');
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0].first, "ms_of_day");
    EXPECT_EQ(std::get<std::int32_t>(r.values[0].second), 34200001);
    EXPECT_EQ(r.values[1].first, "bid");
    EXPECT_EQ(std::get<double>(r.values[1].second), 1.53);

    // Without a price_type column every column is an integer.
    rows = decode(blob_of({103, 107}, {{.root = "AAPL"}}, {fit("5B6D")}), SecType::STOCK);
    ASSERT_TRUE(rows);
    EXPECT_EQ(std::get<std::int32_t>((*rows)[0].values[1].second), 6);
    EXPECT_FALSE((*rows)[0].strike);

    // A bad price type fails only when the row has a price column.
    EXPECT_EQ(decode(blob_of({4, 103}, {{.root = "A"}}, {fit("20B5D0")}), SecType::STOCK).error().display(),
              codec("flatfile price_type 20 outside valid range [0, 19]"));
    EXPECT_TRUE(decode(blob_of({4, 1}, {{.root = "A"}}, {fit("20B5D0")}), SecType::STOCK));

    EXPECT_TRUE(decode(blob({}, {}, {}), SecType::STOCK)->empty());
    EXPECT_TRUE(decode_to_memory(dir + "/missing", SecType::STOCK, util::Stop::never()).error().is<Error::Io>());

    // A set stop ends a long decode with the cancellation, not with the rows so far.
    test::write_file(dir + "/b", blob_of({103}, {{.root = "A"}}, {Bytes(70'000, 0x1D)}));
    std::atomic<bool> stop{false};
    auto whole = decode_to_memory(dir + "/b", SecType::STOCK, util::Stop(stop));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->size(), 70'000u);
    stop = true;
    auto stopped = decode_to_memory(dir + "/b", SecType::STOCK, util::Stop(stop));
    EXPECT_TRUE(!stopped && util::is_cancelled(stopped.error()));
    // Nor can entries that hand over no row keep a stopped decode going: here every entry
    // shares one block of marker rows, which a blob could make as long as it likes.
    Bytes index;
    const Bytes markers = fit("CED0CED0");
    for (int i = 0; i < 4; ++i) {
        const Bytes e = test::entry_bytes({.root = "A", .start = 0, .end = static_cast<std::int64_t>(markers.size())});
        index.insert(index.end(), e.begin(), e.end());
    }
    test::write_file(dir + "/b", blob({103}, index, markers));
    stopped = decode_to_memory(dir + "/b", SecType::STOCK, util::Stop(stop));
    EXPECT_TRUE(!stopped && util::is_cancelled(stopped.error()));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvexa::flatfiles
