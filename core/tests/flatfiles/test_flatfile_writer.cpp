// Writing decoded flat files: exact texts of each format, and nothing at the target
// unless the whole file decoded.
#include <gtest/gtest.h>

#include <filesystem>

#include "blob_bytes.hpp"
#include "corvexa/flatfiles/writer.hpp"
#include "support/peer_process.hpp"

namespace corvexa::flatfiles {
namespace {

using test::blob;
using test::blob_of;
using test::fit;

class FlatFileWriter : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("ffwriter"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes the blob, decodes it to `name` and returns the text (or the error's display).
    std::string write(const test::Bytes& b, SecType sec, FlatFileFormat f, const std::string& name = "out") {
        test::write_file(dir_ + "/in.blob", b);
        auto r = decode_to_file(dir_ + "/in.blob", sec, dir_ + "/" + name, f, util::Stop::never());
        if (!r) return "error: " + r.error().display();
        return test::read_file(dir_ + "/" + name);
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

TEST_F(FlatFileWriter, StockPricesFollowThePriceTypeColumn) {
    const auto b = blob_of({1, 4, 134}, {{.root = "AAPL"}}, {fit("34200000B8B15025D0")});
    EXPECT_EQ(write(b, SecType::STOCK, FlatFileFormat::Csv), "symbol,ms_of_day,price\nAAPL,34200000,150.25\n");
    EXPECT_EQ(write(b, SecType::STOCK, FlatFileFormat::Jsonl), "{\"ms_of_day\":34200000,\"price\":150.25,\"symbol\":\"AAPL\"}\n");
    const auto no_type = blob_of({1, 134}, {{.root = "AAPL"}}, {fit("34200000B15025D0")});
    EXPECT_EQ(write(no_type, SecType::STOCK, FlatFileFormat::Csv), "symbol,ms_of_day,price\nAAPL,34200000,15025\n");
}

TEST_F(FlatFileWriter, OptionRowsInEveryFormat) {
    const auto b = blob_of({1, 4, 107, 103},
                           {{.root = "A<&>\"'", .option = true, .strike = 150000},
                            {.root = "X,Y", .option = true, .right = 'P', .strike = 152500}},
                           {fit("34200000B8B152B150D0"), fit("1B9B1B10D0")});
    EXPECT_EQ(write(b, SecType::OPTION, FlatFileFormat::Csv),
              "symbol,expiration,strike,right,ms_of_day,ask,bid\n"
              "\"A<&>\"\"'\",20240119,150,C,34200000,1.52,1.5\n"
              "\"X,Y\",20240119,152.5,P,1,0.1,1\n");
    EXPECT_EQ(write(b, SecType::OPTION, FlatFileFormat::Json),
              "[{\"ask\":1.52,\"bid\":1.5,\"expiration\":20240119,\"ms_of_day\":34200000,\"right\":\"C\","
              "\"strike\":150.0,\"symbol\":\"A<&>\\\"'\"},"
              "{\"ask\":0.1,\"bid\":1.0,\"expiration\":20240119,\"ms_of_day\":1,\"right\":\"P\",\"strike\":152.5,"
              "\"symbol\":\"X,Y\"}]");
    EXPECT_EQ(write(b, SecType::OPTION, FlatFileFormat::Html),
              "<table>\n<thead><tr><th>symbol</th><th>expiration</th><th>strike</th><th>right</th><th>ms_of_day</th>"
              "<th>ask</th><th>bid</th></tr></thead>\n<tbody>\n"
              "<tr><td>A&lt;&amp;&gt;&quot;'</td><td>20240119</td><td>150</td><td>C</td><td>34200000</td><td>1.52</td>"
              "<td>1.5</td></tr>\n"
              "<tr><td>X,Y</td><td>20240119</td><td>152.5</td><td>P</td><td>1</td><td>0.1</td><td>1</td></tr>\n"
              "</tbody>\n</table>\n");
}

TEST_F(FlatFileWriter, FilesWithoutRowsOrDataColumns) {
    const auto none = blob({1, 4, 103}, {}, {});
    EXPECT_EQ(write(none, SecType::STOCK, FlatFileFormat::Csv), "symbol,ms_of_day,bid\n");
    EXPECT_EQ(write(none, SecType::STOCK, FlatFileFormat::Jsonl), "");
    EXPECT_EQ(write(none, SecType::STOCK, FlatFileFormat::Json), "[]");
    EXPECT_EQ(write(none, SecType::OPTION, FlatFileFormat::Html),
              "<table>\n<thead><tr><th>symbol</th><th>expiration</th><th>strike</th><th>right</th><th>ms_of_day</th>"
              "<th>bid</th></tr></thead>\n<tbody>\n</tbody>\n</table>\n");

    // Only a price_type column: no data column at all.
    const auto bare = blob_of({4}, {{.root = "AAPL"}}, {fit("8D")});
    EXPECT_EQ(write(bare, SecType::STOCK, FlatFileFormat::Csv), "symbol,\nAAPL,\n");
    EXPECT_EQ(write(blob_of({4}, {{.root = "Q", .option = true}}, {fit("8D")}), SecType::OPTION, FlatFileFormat::Csv),
              "symbol,expiration,strike,right,\nQ,20240119,150,C\n");
}

TEST_F(FlatFileWriter, DuplicateColumnNamesRepeatInTablesButNotInObjects) {
    const auto b = blob_of({3, 1, 3}, {{.root = "A"}}, {fit("1B2B3D")});
    EXPECT_EQ(write(b, SecType::STOCK, FlatFileFormat::Csv), "symbol,unknown_3,ms_of_day,unknown_3\nA,1,2,3\n");
    EXPECT_EQ(write(b, SecType::STOCK, FlatFileFormat::Jsonl), "{\"ms_of_day\":2,\"symbol\":\"A\",\"unknown_3\":3}\n");
}

TEST_F(FlatFileWriter, FailuresLeaveTheTargetAlone) {
    test::write_file(dir_ + "/out", {'o', 'l', 'd'});
    // The second entry's price type is out of range: nothing is renamed, the scratch file goes.
    const auto bad = blob_of({4, 103}, {{.root = "A"}, {.root = "B"}}, {fit("8B1D"), fit("20B1D0")});
    for (auto f : {FlatFileFormat::Csv, FlatFileFormat::Jsonl, FlatFileFormat::Json, FlatFileFormat::Html})
        EXPECT_EQ(write(bad, SecType::STOCK, f),
                  "error: " + Error::decode_codec("flatfile price_type 20 outside valid range [0, 19]").display());
    EXPECT_EQ(test::read_file(dir_ + "/out"), "old");
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.blob", "out"}));

    // A layout fault is found before any output file exists.
    EXPECT_EQ(write(blob({1}, test::Bytes(3, 0), {}), SecType::STOCK, FlatFileFormat::Csv, "new"),
              "error: IO error: failed to fill whole buffer");
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.blob", "out"}));

    // A missing directory fails at sink creation.
    const auto ok = blob_of({1}, {{.root = "A"}}, {fit("1D")});
    const std::string r = write(ok, SecType::STOCK, FlatFileFormat::Csv, "nodir/out.csv");
    EXPECT_EQ(r.rfind("error: IO error:", 0), 0u) << r;
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.blob", "out"}));
}

// The price texts are written from the integer; they must be those of the double the
// price decodes to, as append_plain_double and append_json_double show it.
void expect_price_texts(std::int32_t value, std::int32_t type) {
    const double d = *decode_price(value, type);
    std::string want_plain, want_json, plain, json;
    append_plain_double(want_plain, d);
    append_json_double(want_json, d);
    ASSERT_TRUE(fmt_price_into(plain, value, type));
    ASSERT_TRUE(fmt_json_price_into(json, value, type));
    ASSERT_EQ(plain, want_plain) << value << " type " << type;
    ASSERT_EQ(json, want_json) << value << " type " << type;
}

TEST(FlatFilePriceText, EqualsTheTextOfTheDecodedDouble) {
    // Trailing zeros, every digit count, both ends of int32, the exponent forms of JSON.
    const std::int32_t values[] = {0,         1,         -1,         5,          10,         100,        120,
                                   1000,      1200,      15000,      14990,      150000,     1500000,    99999,
                                   100001,    123456789, 999999999,  1000000000, 1000000001, 2147483647,
                                   -2147483647 - 1, -150,  -1000000,  7,          10000000,   2000000000};
    for (std::int32_t type = 0; type < 20; ++type)
        for (const std::int32_t v : values) expect_price_texts(v, type);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 200'000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto bits = static_cast<std::uint32_t>(state >> 32);
        // Half the sweep on small magnitudes, where trailing zeros and leading "0." are common.
        const auto v = static_cast<std::int32_t>(i % 2 ? bits : bits % 2'000'000 - 1'000'000);
        expect_price_texts(v, static_cast<std::int32_t>((state >> 16) % 20));
    }
}

TEST(FlatFilePriceText, PriceTypeOutOfRangeIsDecodePricesError) {
    for (const std::int32_t type : {-1, 20, 1 << 30}) {
        std::string out;
        auto plain = fmt_price_into(out, 15000, type);
        auto json = fmt_json_price_into(out, 15000, type);
        ASSERT_FALSE(plain);
        ASSERT_FALSE(json);
        EXPECT_EQ(plain.error().display(), decode_price(15000, type).error().display());
        EXPECT_EQ(json.error().display(), plain.error().display());
        EXPECT_TRUE(out.empty());
    }
}

}  // namespace
}  // namespace corvexa::flatfiles
