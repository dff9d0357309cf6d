#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvexa/columnar/c_stream.hpp"
#include "corvexa/columnar/record_batch.hpp"

using namespace corvexa;
using namespace corvexa::columnar;

namespace {

template <class V>
std::vector<V> values_of(const Column& c) {
    std::vector<V> out(c.values.size() / sizeof(V));
    std::memcpy(out.data(), c.values.data(), c.values.size());
    return out;
}

Column int32_column(std::initializer_list<std::int32_t> xs) {
    ColumnBuilder b(ArrowType::Int32, false, xs.size());
    for (auto x : xs) b.append(x);
    return *std::move(b).finish();
}

}  // namespace

TEST(ColumnBuilder, ValidityBitmapMarksEachNullAcrossByteBoundaries) {
    ColumnBuilder b(ArrowType::Int32, true, 10);
    for (std::int32_t i = 0; i < 10; ++i) (i == 1 || i == 8) ? b.append_null() : b.append(i);
    auto col = *std::move(b).finish();
    EXPECT_EQ(col.length, 10);
    EXPECT_EQ(col.null_count, 2);
    ASSERT_EQ(col.validity.size(), 2u);
    EXPECT_EQ(col.validity[0], 0b1111'1101);
    EXPECT_EQ(col.validity[1], 0b10);
    EXPECT_EQ(values_of<std::int32_t>(col), (std::vector<std::int32_t>{0, 0, 2, 3, 4, 5, 6, 7, 0, 9}));
}

TEST(ColumnBuilder, NullableColumnWithoutNullsCarriesNoBitmap) {
    ColumnBuilder b(ArrowType::Float64, true, 2);
    b.append(1.5);
    b.append(std::numeric_limits<double>::quiet_NaN());
    auto col = *std::move(b).finish();
    EXPECT_EQ(col.null_count, 0);
    EXPECT_TRUE(col.validity.empty());
}

TEST(ColumnBuilder, Utf8OffsetsStartAtZeroAndNullsTakeNoBytes) {
    ColumnBuilder b(ArrowType::Utf8, true, 4);
    b.append(std::string_view{"C"});
    b.append_null();
    b.append(std::string_view{""});
    b.append(std::string_view{"\xC3\xA9"});
    auto col = *std::move(b).finish();
    EXPECT_EQ(values_of<std::int32_t>(col), (std::vector<std::int32_t>{0, 1, 1, 1, 3}));
    EXPECT_EQ(col.data, "C\xC3\xA9");
    EXPECT_EQ(col.null_count, 1);

    auto empty = *ColumnBuilder(ArrowType::Utf8, false, 0).finish();
    EXPECT_EQ(values_of<std::int32_t>(empty), (std::vector<std::int32_t>{0}));
}

TEST(ColumnBuilder, StringDataPastTheOffsetRangeIsAnError) {
    // The limit stands in for 2^31-1 bytes.
    ColumnBuilder b(ArrowType::Utf8, false, 3, /*max_utf8_bytes=*/4);
    b.append(std::string_view{"abc"});
    b.append(std::string_view{"de"});
    b.append(std::string_view{"f"});
    auto col = std::move(b).finish();
    ASSERT_FALSE(col);
    EXPECT_TRUE(arrow_error_text(col.error()).starts_with("Capacity error: string column holds 6 bytes"));

    ColumnBuilder exact(ArrowType::Utf8, false, 2, 4);
    exact.append(std::string_view{"ab"});
    exact.append(std::string_view{"cd"});
    EXPECT_TRUE(std::move(exact).finish());
}

// The one-step fill of a constant text column gives the column the appends one by one
// give, after other values, with or without a bitmap, and past the offset range.
TEST(ColumnBuilder, RepeatedTextEqualsAppendsOneByOne) {
    struct Case {
        std::string text;
        std::size_t count;
        bool nullable;
        std::size_t max_bytes;
    };
    for (const Case& c : std::vector<Case>{{"SPY", 1000, false, kMaxUtf8Bytes},
                                           {"", 17, false, kMaxUtf8Bytes},
                                           {"QQQ", 0, true, kMaxUtf8Bytes},
                                           {"AAPL", 13, true, kMaxUtf8Bytes},
                                           {"AB", 5, false, 9}}) {
        ColumnBuilder one(ArrowType::Utf8, c.nullable, c.count + 2, c.max_bytes);
        ColumnBuilder bulk(ArrowType::Utf8, c.nullable, c.count + 2, c.max_bytes);
        for (ColumnBuilder* b : {&one, &bulk}) {
            b->append(std::string_view{"x"});
            if (c.nullable) b->append_null();
        }
        for (std::size_t i = 0; i < c.count; ++i) one.append(std::string_view{c.text});
        bulk.append_repeated(c.text, c.count);
        auto a = std::move(one).finish();
        auto b = std::move(bulk).finish();
        ASSERT_EQ(a.has_value(), b.has_value()) << c.text;
        if (!a) {
            EXPECT_EQ(arrow_error_text(a.error()), arrow_error_text(b.error()));
            continue;
        }
        EXPECT_EQ(a->length, b->length);
        EXPECT_EQ(a->null_count, b->null_count);
        EXPECT_EQ(a->validity, b->validity);
        EXPECT_EQ(a->values, b->values) << c.text;
        EXPECT_EQ(a->data, b->data);
    }
}

TEST(RecordBatch, EveryColumnMustHoldTheRowCount) {
    std::vector<Column> cols;
    cols.push_back(int32_column({1, 2}));
    auto b = RecordBatch::make({Field{"a", ArrowType::Int32, false}}, std::move(cols), 3);
    ASSERT_FALSE(b);
    EXPECT_EQ(arrow_error_text(b.error()),
              "Invalid argument error: all columns in a record batch must have the specified row count");
}

TEST(RecordBatch, RefusesTypeMismatchNullsInNotNullableAndFieldCountMismatch) {
    {
        std::vector<Column> cols;
        cols.push_back(int32_column({1}));
        EXPECT_FALSE(RecordBatch::make({Field{"a", ArrowType::Int64, false}}, std::move(cols), 1));
    }
    {
        ColumnBuilder nb(ArrowType::Int32, true, 1);
        nb.append_null();
        std::vector<Column> cols;
        cols.push_back(*std::move(nb).finish());
        EXPECT_FALSE(RecordBatch::make({Field{"a", ArrowType::Int32, false}}, std::move(cols), 1));
    }
    EXPECT_FALSE(RecordBatch::make({Field{"a", ArrowType::Int32, false}}, {}, 0));
}

TEST(RecordBatch, WithoutColumnsKeepsItsExplicitRowCount) {
    auto b = RecordBatch::make({}, {}, 5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length(), 5);
    auto implied = RecordBatch::make({}, {});
    ASSERT_TRUE(implied);
    EXPECT_EQ(implied->length(), 0);
}

TEST(CStream, ExportsSchemaOnceBatchOnceThenEnds) {
    ColumnBuilder s(ArrowType::Utf8, true, 2);
    s.append(std::string_view{"P"});
    s.append_null();
    std::vector<Column> cols;
    cols.push_back(int32_column({7, 8}));
    cols.push_back(*std::move(s).finish());
    auto batch = *RecordBatch::make({Field{"n", ArrowType::Int32, false}, Field{"right", ArrowType::Utf8, true}},
                                    std::move(cols), 2);

    ArrowArrayStream stream{};
    export_record_batch_stream(std::move(batch), &stream);
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 2);
    EXPECT_STREQ(schema.children[0]->format, "i");
    EXPECT_STREQ(schema.children[0]->name, "n");
    EXPECT_EQ(schema.children[0]->flags, 0);
    EXPECT_STREQ(schema.children[1]->format, "u");
    EXPECT_EQ(schema.children[1]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(schema.metadata, nullptr);
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);

    ArrowArray array{};
    ASSERT_EQ(stream.get_next(&stream, &array), 0);
    ASSERT_NE(array.release, nullptr);
    EXPECT_EQ(array.length, 2);
    ASSERT_EQ(array.n_children, 2);
    const ArrowArray* right = array.children[1];
    EXPECT_EQ(right->n_buffers, 3);
    EXPECT_EQ(right->null_count, 1);
    const auto* offsets = static_cast<const std::int32_t*>(right->buffers[1]);
    EXPECT_EQ(offsets[2], 1);
    EXPECT_EQ(std::string(static_cast<const char*>(right->buffers[2]), 1), "P");

    // A child moved out by a consumer outlives the parent's release.
    ArrowArray first = *array.children[0];
    array.children[0]->release = nullptr;
    array.release(&array);
    EXPECT_EQ(static_cast<const std::int32_t*>(first.buffers[1])[1], 8);
    first.release(&first);

    ArrowArray end{};
    end.release = reinterpret_cast<void (*)(ArrowArray*)>(1);
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
}
