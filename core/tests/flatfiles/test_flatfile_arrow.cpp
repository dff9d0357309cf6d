// Flat-file rows as one Arrow record batch.
#include <gtest/gtest.h>

#include <cstring>

#include "corvexa/flatfiles/arrow.hpp"

namespace corvexa::flatfiles {
namespace {

using columnar::ArrowType;

FlatFileRow stock(std::vector<std::pair<std::string, FlatFileValue>> values) {
    return FlatFileRow{"AAPL", std::nullopt, std::nullopt, std::nullopt, std::move(values)};
}

TEST(FlatFileArrow, SchemaFollowsTheFirstRow) {
    const std::vector<FlatFileRow> rows = {
        FlatFileRow{"SPX", 20240119, 152.5, 'C', {{"ms_of_day", 1}, {"bid", 1.5}}},
        FlatFileRow{"SPX", 20240119, 150.0, 'P', {{"ms_of_day", 2}, {"bid", 2.5}}},
    };
    auto batch = rows_to_arrow(rows);
    ASSERT_TRUE(batch) << batch.error().display();
    EXPECT_EQ(batch->schema(), (columnar::Schema{{"symbol", ArrowType::Utf8, false},
                                                  {"expiration", ArrowType::Int32, true},
                                                  {"strike", ArrowType::Float64, true},
                                                  {"right", ArrowType::Utf8, true},
                                                  {"ms_of_day", ArrowType::Int32, false},
                                                  {"bid", ArrowType::Float64, false}}));
    EXPECT_EQ(batch->length(), 2);
    const auto& strike = batch->columns()[2];
    double first = 0;
    std::memcpy(&first, strike.values.data(), sizeof first);
    EXPECT_EQ(first, 152.5);
    EXPECT_EQ(batch->columns()[3].data, "CP");

    auto bare = rows_to_arrow(std::vector<FlatFileRow>{stock({})});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->schema().size(), 4u);
    EXPECT_EQ(bare->columns()[1].null_count, 1);

    auto empty = rows_to_arrow({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->schema().empty());
    EXPECT_EQ(empty->length(), 0);
}

TEST(FlatFileArrow, RowsThatDisagreeWithTheFirst) {
    struct Case {
        FlatFileRow second;
        std::string error;
    };
    const Case cases[] = {
        {stock({{"a", 1}, {"b", 2}}), Error::decode_truncated_row(1, 3, 2).display()},
        {stock({{"a", 1}, {"b", 2}, {"x", 3}}), Error::decode_column_type_mismatch(1, "col_2", "c", "x").display()},
        {stock({{"a", 1}, {"b", 2.0}, {"c", 3}}),
         Error::decode_column_type_mismatch(1, "b", "Int32", "Float64").display()},
        {stock({{"a", 1}, {"b", 2}, {"c", 3}}), ""},
    };
    for (const auto& c : cases) {
        const std::vector<FlatFileRow> rows = {stock({{"a", 1}, {"b", 2}, {"c", 3}}), c.second};
        auto r = rows_to_arrow(rows);
        EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
    }
    const std::vector<FlatFileRow> rows = {stock({{"p", 1.5}}), stock({{"p", 2}})};
    EXPECT_EQ(rows_to_arrow(rows).error().display(),
              Error::decode_column_type_mismatch(1, "p", "Float64", "Int32").display());
}

}  // namespace
}  // namespace corvexa::flatfiles
