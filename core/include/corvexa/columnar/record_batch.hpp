#pragma once
// Arrow record batches built in our own buffers: primitive and UTF-8 columns with
// validity bitmaps, assembled into a batch only after every column has been checked
// against the schema and the row count.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/columnar/buffer_cache.hpp"
#include "corvexa/error.hpp"

namespace corvexa::columnar {

// Utf8 is the string type with 32-bit offsets.
enum class ArrowType : std::uint8_t { Int32, Int64, Float64, Utf8, UInt64 };

// A field without metadata and without dictionary encoding.
struct Field {
    std::string name;
    ArrowType type;
    bool nullable;

    friend bool operator==(const Field&, const Field&) = default;
};

using Schema = std::vector<Field>;

// One finished column, in the Arrow layout: a validity bitmap (empty when no value is
// null), the fixed-width values or, for Utf8, `length + 1` offsets followed by the bytes.
struct Column {
    ArrowType type = ArrowType::Int32;
    std::int64_t length = 0;
    std::int64_t null_count = 0;
    ColumnBytes validity;
    ColumnBytes values;  // fixed-width values, or the Utf8 offsets
    TextBytes data;      // Utf8 bytes
};

// Most bytes a Utf8 column can address with its 32-bit offsets.
inline constexpr std::size_t kMaxUtf8Bytes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Appends the values of one column. Reserve once with the row count; each append adds
// one value. The append of the wrong kind of value for the type is a programming error
// (asserted). Not thread-safe.
class ColumnBuilder {
public:
    // `max_utf8_bytes` bounds the string data of a Utf8 column (tests lower it).
    ColumnBuilder(ArrowType type, bool nullable, std::size_t capacity, std::size_t max_utf8_bytes = kMaxUtf8Bytes);

    void append(std::int32_t v);
    void append(std::int64_t v);
    void append(std::uint64_t v);
    void append(double v);
    void append(std::string_view utf8);
    // `count` appends of the same text, made in one step: the bytes copied in doubling
    // runs and the offsets counted out, for a column whose value is the same on every row.
    void append_repeated(std::string_view utf8, std::size_t count);
    // Only on a nullable column.
    void append_null();

    std::size_t size() const noexcept { return length_; }
    // Room for `bytes` of string data of a Utf8 column, on top of what it holds.
    void reserve_utf8(std::size_t bytes) { col_.data.reserve(col_.data.size() + bytes); }

    // The column, or an error when its string data exceeds the offset range.
    Result<Column> finish() &&;

private:
    void push_valid(bool valid);
    template <class V>
    void push_value(V v);

    Column col_;
    bool nullable_;
    std::size_t length_ = 0;
    std::size_t max_utf8_bytes_;
    std::size_t utf8_bytes_ = 0;  // counted in full even past the limit
};

// A batch whose columns all match its schema and hold exactly `length` values each; a
// RecordBatch exists only in that state, so its export needs no further checks.
class RecordBatch {
public:
    // Checks the columns against the fields and against `length`; the one error a
    // mismatching length gives reads "Invalid argument error: all columns in a record
    // batch must have the specified row count".
    static Result<RecordBatch> make(Schema schema, std::vector<Column> columns, std::int64_t length);
    // As above with the row count taken from the columns (0 without columns); columns of
    // different lengths are refused.
    static Result<RecordBatch> make(Schema schema, std::vector<Column> columns);

    const Schema& schema() const noexcept { return schema_; }
    const std::vector<Column>& columns() const noexcept { return columns_; }
    std::vector<Column>& columns() noexcept { return columns_; }
    std::int64_t length() const noexcept { return length_; }

private:
    RecordBatch(Schema schema, std::vector<Column> columns, std::int64_t length)
        : schema_(std::move(schema)), columns_(std::move(columns)), length_(length) {}

    Schema schema_;
    std::vector<Column> columns_;
    std::int64_t length_ = 0;
};

// The error of a Utf8 column holding `bytes` of text where at most `max_bytes` fit.
Error utf8_capacity_error(std::size_t bytes, std::size_t max_bytes);

// An error whose display is `text` unchanged, as the Arrow implementation's own error
// texts are shown; `arrow_error_text` gives it back.
Error arrow_error(std::string text);
std::string_view arrow_error_text(const Error& e);

}  // namespace corvexa::columnar
