// The response decoder: accepted forms, merge rules, and the exact error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvexa/orva/proto/response.hpp"
#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/kept/budget.hpp"

using namespace corvexa::orva::proto;

namespace {

// Small wire builders. Wire types: 0 varint, 1 fixed64, 2 delimited, 3/4 group, 5 fixed32.
std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
}
std::string key(std::uint32_t field, int wt) { return varint((static_cast<std::uint64_t>(field) << 3) | wt); }
std::string vi(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
std::string ld(std::uint32_t field, const std::string& body) { return key(field, 2) + varint(body.size()) + body; }

std::string text(const std::string& s) { return ld(1, s); }
std::string number(std::int64_t v) { return vi(2, static_cast<std::uint64_t>(v)); }
std::string price(std::string body) { return ld(3, body); }
std::string stamp(std::string body) { return ld(4, body); }
std::string null_cell(std::uint64_t v) { return vi(5, v); }
// A row of cells, each given as the cell's body.
std::string row(std::initializer_list<std::string> cells) {
    std::string body;
    for (const auto& c : cells) body += ld(1, c);
    return ld(2, body);
}

std::span<const std::uint8_t> span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

DecodeResult<DataTable> table(const std::string& s) { return decode_data_table(span(s)); }
DecodeResult<ResponseData> response(const std::string& s) { return decode_response_data(span(s)); }

template <class T>
std::string error_text(const DecodeResult<T>& r) {
    return r ? std::string("<decoded>") : r.error().display();
}

const std::string kPrefix = "failed to decode Protobuf message: ";
const std::string kCellTrail = "DataValue.data_type: DataValueList.values: DataTable.data_table: ";

DataValue cell(const std::string& body) {
    auto t = table(row({body}));
    EXPECT_TRUE(t) << error_text(t);
    return t ? t->data_table.at(0).values.at(0) : DataValue{};
}

}  // namespace

TEST(ResponseDecode, EmptyInputGivesDefaults) {
    auto r = response("");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ResponseData{});
    auto t = table("");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->headers.empty() && t->data_table.empty());
}

TEST(ResponseDecode, FieldsMergeAndReplace) {
    // A second description merges into the first; a second payload replaces the first.
    auto r = response(ld(1, "old") + ld(2, vi(1, 1)) + vi(3, 42) + ld(2, vi(2, 3)) + ld(1, "zstd bytes"));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(std::string(r->compressed_data.begin(), r->compressed_data.end()), "zstd bytes");
    EXPECT_EQ(r->compression_description, (CompressionDescription{1, 3}));
    EXPECT_EQ(r->original_size, 42);

    // An empty description is present, with defaults.
    r = response(ld(2, ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->compression_description, CompressionDescription{});

    // int32 takes the low 32 bits; a negative int32 arrives sign-extended to ten bytes.
    r = response(vi(3, (1ull << 32) + 5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->original_size, 5);
    r = response(vi(3, static_cast<std::uint64_t>(-1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->original_size, -1);
}

TEST(ResponseDecode, UnknownFieldsAreSkipped) {
    const std::string unknown = vi(4, 300) + key(5, 1) + "12345678" + ld(6, "skip me") + key(15, 5) + "1234" +
                                key(9, 3) + vi(1, 1) + ld(2, "x") + key(10, 3) + key(10, 4) + key(9, 4);
    auto r = response(vi(3, 7) + unknown + ld(2, vi(1, 1) + unknown));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->original_size, 7);
    EXPECT_EQ(r->compression_description, (CompressionDescription{1, 0}));
}

TEST(TableDecode, HeadersRowsAndCells) {
    const std::string input =
        ld(1, "ms_of_day") + ld(1, "price") + ld(1, "") +
        row({number(34200000), price(vi(1, 12345) + vi(2, 8)), text("SPY")}) +
        row({stamp(vi(1, 1704205800000) + vi(2, 5)), null_cell(0), ""}) + row({});
    auto t = table(input);
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_EQ(t->headers, (std::vector<std::string>{"ms_of_day", "price", ""}));
    ASSERT_EQ(t->data_table.size(), 3u);
    const auto& r0 = t->data_table[0].values;
    ASSERT_EQ(r0.size(), 3u);
    EXPECT_EQ(std::get<std::int64_t>(r0[0].data_type), 34200000);
    EXPECT_EQ(std::get<Price>(r0[1].data_type), (Price{12345, 8}));
    EXPECT_EQ(std::get<std::string>(r0[2].data_type), "SPY");
    const auto& r1 = t->data_table[1].values;
    ASSERT_EQ(r1.size(), 3u);
    EXPECT_EQ(std::get<ZonedDateTime>(r1[0].data_type), (ZonedDateTime{1704205800000, 5}));
    EXPECT_EQ(r1[1].which(), DataValue::Case::Null);
    EXPECT_EQ(r1[2].which(), DataValue::Case::Unset);
    EXPECT_TRUE(t->data_table[2].values.empty());
}

TEST(TableDecode, OneofMergeRules) {
    EXPECT_EQ(cell(number(5) + text("x")).data_type, DataValue{std::string("x")}.data_type);
    EXPECT_EQ(cell(text("a") + text("b")).which(), DataValue::Case::Text);
    EXPECT_EQ(std::get<std::string>(cell(text("a") + text("b")).data_type), "b");
    EXPECT_EQ(std::get<Price>(cell(price(vi(1, 7)) + price(vi(2, 10))).data_type), (Price{7, 10}));
    // Another case in between starts the price afresh from its defaults.
    EXPECT_EQ(std::get<Price>(cell(price(vi(1, 7)) + number(1) + price(vi(2, 10))).data_type), (Price{0, 10}));
    EXPECT_EQ(std::get<ZonedDateTime>(cell(stamp(vi(1, 9)) + stamp(vi(2, 4))).data_type), (ZonedDateTime{9, 4}));
    EXPECT_EQ(std::get<std::int64_t>(cell(null_cell(3) + number(-2)).data_type), -2);
    EXPECT_EQ(cell(number(4) + null_cell(12345)).which(), DataValue::Case::Null);
    // Unknown cases are skipped and leave the cell as it was.
    EXPECT_EQ(std::get<std::int64_t>(cell(number(8) + vi(9, 1) + ld(6, "zz")).data_type), 8);
    EXPECT_EQ(cell(vi(9, 1)).which(), DataValue::Case::Unset);
    // The decoder keeps price types the readers refuse.
    EXPECT_EQ(std::get<Price>(cell(price(vi(1, 1) + vi(2, 25))).data_type), (Price{1, 25}));
}

TEST(ProtoDecodeErrors, ResponseTexts) {
    struct Case {
        std::string input;
        std::string want;
    };
    const std::vector<Case> cases = {
        {key(1, 2) + varint(10) + "abc", "ResponseData.compressed_data: buffer underflow"},
        {key(2, 2) + varint(5) + vi(1, 1), "ResponseData.compression_description: buffer underflow"},
        {ld(2, key(1, 2)), "CompressionDescription.algo: ResponseData.compression_description: "
                           "invalid wire type: LengthDelimited (expected Varint)"},
        {key(1, 1) + "12345678", "ResponseData.compressed_data: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
        {key(3, 5) + "1234", "ResponseData.original_size: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {key(2, 3) + key(2, 4), "ResponseData.compression_description: invalid wire type: StartGroup (expected LengthDelimited)"},
        // A body whose last field runs past its declared end.
        {key(2, 2) + varint(2) + vi(1, 300), "ResponseData.compression_description: delimited length exceeded"},
        {std::string("\x00", 1), "invalid tag value: 0"},
        {varint(1ull << 32), "invalid key value: 4294967296"},
        {key(1, 6), "invalid wire type value: 6"},
        {key(1, 7), "invalid wire type value: 7"},
        {key(5, 4), "unexpected end group tag"},
        {key(5, 3) + key(6, 4), "unexpected end group tag"},
        {key(5, 3) + vi(1, 1), "invalid varint"},
        {"\x80", "invalid varint"},
        {key(3, 0) + "\x80", "ResponseData.original_size: invalid varint"},
        {key(3, 0) + std::string(10, '\x80') + "\x01", "ResponseData.original_size: invalid varint"},
        {key(3, 0) + std::string(9, '\xFF') + "\x02", "ResponseData.original_size: invalid varint"},
        {key(7, 1) + "1234567", "buffer underflow"},
        {key(7, 5) + "123", "buffer underflow"},
        {key(7, 2) + varint(5) + "ab", "buffer underflow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(response(c.input)), kPrefix + c.want) << c.want;
    }
}

TEST(ProtoDecodeErrors, TableTexts) {
    struct Case {
        std::string input;
        std::string want;
    };
    const std::string bad_utf8[] = {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"};
    std::vector<Case> cases = {
        {row({price(ld(1, "x"))}), "Price.value: " + kCellTrail + "invalid wire type: LengthDelimited (expected Varint)"},
        {row({price(key(2, 1) + "12345678")}), "Price.type: " + kCellTrail + "invalid wire type: SixtyFourBit (expected Varint)"},
        {row({stamp(ld(2, ""))}), "ZonedDateTime.zone: " + kCellTrail + "invalid wire type: LengthDelimited (expected Varint)"},
        {row({stamp(key(1, 5) + "1234")}), "ZonedDateTime.epoch_ms: " + kCellTrail + "invalid wire type: ThirtyTwoBit (expected Varint)"},
        {row({vi(1, 3)}), kCellTrail + "invalid wire type: Varint (expected LengthDelimited)"},
        {row({ld(2, "")}), kCellTrail + "invalid wire type: LengthDelimited (expected Varint)"},
        {row({ld(5, "")}), kCellTrail + "invalid wire type: LengthDelimited (expected Varint)"},
        {row({vi(3, 1)}), kCellTrail + "invalid wire type: Varint (expected LengthDelimited)"},
        {row({text("\xFF")}), kCellTrail + "invalid string value: data is not UTF-8 encoded"},
        // A bad key inside a cell adds no DataValue frame; one between cells adds only the table's.
        {row({std::string("\x00", 1)}), "DataValueList.values: DataTable.data_table: invalid tag value: 0"},
        {ld(2, key(1, 7)), "DataTable.data_table: invalid wire type value: 7"},
        {ld(2, vi(1, 1)), "DataValueList.values: DataTable.data_table: invalid wire type: Varint (expected LengthDelimited)"},
        {vi(2, 1), "DataTable.data_table: invalid wire type: Varint (expected LengthDelimited)"},
        {key(1, 5) + "abcd", "DataTable.headers: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {ld(1, "ok") + key(1, 2) + varint(9) + "short", "DataTable.headers: buffer underflow"},
        {ld(2, key(1, 2) + varint(10) + "ab"), "DataValueList.values: DataTable.data_table: buffer underflow"},
        {row({price(vi(1, 1))}).substr(0, 6), "DataTable.data_table: buffer underflow"},
        {ld(2, ld(1, key(3, 2) + varint(3) + vi(1, 1)) + vi(1, 2)),
         kCellTrail + "delimited length exceeded"},
    };
    for (const auto& b : bad_utf8)
        cases.push_back({ld(1, "fine") + ld(1, b), "DataTable.headers: invalid string value: data is not UTF-8 encoded"});
    for (const auto& c : cases) EXPECT_EQ(error_text(table(c.input)), kPrefix + c.want) << c.want;
}

TEST(ProtoDecodeErrors, Utf8AcceptsEveryValidForm) {
    const std::string good = "a\xC2\xA9\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"
                             "long ascii run of more than eight bytes";
    auto t = table(ld(1, good));
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_EQ(t->headers.at(0), good);
}

namespace {

std::string nested_groups(int depth, const std::string& innermost) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += key(20, 3);
    s += innermost;
    for (int i = 0; i < depth; ++i) s += key(20, 4);
    return s;
}

}  // namespace

TEST(ProtoDecodeErrors, RecursionBudget) {
    // The top level starts with 100 levels and each skipped group takes one.
    EXPECT_TRUE(response(nested_groups(100, "")));
    EXPECT_EQ(error_text(response(nested_groups(101, ""))), kPrefix + "recursion limit reached");
    EXPECT_EQ(error_text(response(nested_groups(100, vi(1, 1)))), kPrefix + "recursion limit reached");
    EXPECT_TRUE(response(nested_groups(99, vi(1, 1))));

    // Fields of a price sit three levels down, so 96 groups fit there and 97 do not.
    EXPECT_TRUE(table(row({price(nested_groups(96, vi(1, 1)))})));
    EXPECT_EQ(error_text(table(row({price(nested_groups(97, vi(1, 1)))}))),
              kPrefix + kCellTrail + "recursion limit reached");
}

TEST(ResponseDecode, PiecesDecodeLikeOneBuffer) {
    const std::vector<std::string> inputs = {
        "",
        ld(1, std::string(300, 'z')) + ld(2, vi(1, 1) + vi(2, 3)) + vi(3, static_cast<std::uint64_t>(-5)),
        vi(4, 1ull << 60) + key(9, 3) + ld(1, "g") + key(9, 4) + key(6, 1) + "abcdefgh" + ld(1, "tail"),
        key(1, 2) + varint(10) + "abc",
        key(3, 0) + std::string(10, '\x80') + "\x01",
        key(2, 2) + varint(2) + vi(1, 300),
        key(5, 3) + key(6, 4),
    };
    for (const auto& in : inputs) {
        const auto whole = response(in);
        auto same = [&](const std::vector<std::string>& parts) {
            std::vector<std::span<const std::uint8_t>> spans;
            for (const auto& p : parts) spans.push_back(span(p));
            const auto got = decode_response_data_pieces(spans);
            ASSERT_EQ(got.has_value(), whole.has_value()) << error_text(whole) << " pieces: " << parts.size();
            if (whole) EXPECT_EQ(*got, *whole);
            else EXPECT_EQ(got.error().display(), whole.error().display());
        };
        // Every two-way split, with an empty piece at the cut, and one byte per piece.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) same({in.substr(0, cut), "", in.substr(cut)});
        std::vector<std::string> bytes;
        for (char c : in) bytes.emplace_back(1, c);
        same(bytes);
        if (in.empty()) same({});
    }
}

// A message's payload is copied into a block of the received bytes' store: freed, it is
// kept for the next message (whose copy then writes pages already touched) only within
// the io part of the budget, which holds nothing before a pull has finished, and all of it
// goes when the library idles.
TEST(ResponseDecode, AFreedMessagesBytesServeTheNextOnlyWithinTheIoPartAndGoBackWhenIdle) {
    corvexa::util::KeptBlocks& received = corvexa::util::received_blocks();
    corvexa::util::KeptMemory& part = corvexa::util::kept_received_bytes();
    const std::size_t bound_before = part.bound();
    corvexa::util::clear_blocks(received);
    const std::string wire = ld(1, std::string(200 << 10, 'z')) + vi(3, 5);
    auto message = [&wire] {
        auto r = decode_response_data(span(wire));
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(r->compressed_data.size(), std::size_t{200} << 10);
        return std::move(*r);
    };

    part.set_bound(0);  // no pull finished yet
    { (void)message(); }
    EXPECT_EQ(corvexa::util::kept_block_bytes(received), 0u) << "kept before the first pull";

    corvexa::util::bound_parts_by_pull(std::size_t{32} << 20);  // a pull of 32 MiB of rows
    ASSERT_EQ(part.bound(), std::size_t{4} << 20);
    const void* first = nullptr;
    {
        const ResponseData m = message();
        first = m.compressed_data.data();
    }
    EXPECT_GT(corvexa::util::kept_block_bytes(received), 0u);
    {
        const ResponseData m = message();
        EXPECT_EQ(static_cast<const void*>(m.compressed_data.data()), first) << "the freed block not reused";
        EXPECT_EQ(corvexa::util::kept_block_bytes(received), 0u);
    }

    {  // freed at once, more than the part's bound
        std::vector<ResponseData> many;
        for (int i = 0; i < 40; ++i) many.push_back(message());
    }
    EXPECT_GT(corvexa::util::kept_block_bytes(received), 0u);
    EXPECT_LE(corvexa::util::kept_block_bytes(received), part.bound());
    EXPECT_LE(part.kept(), part.bound());

    corvexa::util::hand_back_idle_stores();
    EXPECT_EQ(corvexa::util::kept_block_bytes(received), 0u);
    EXPECT_EQ(part.kept(), 0u);
    part.set_bound(bound_before);
}
