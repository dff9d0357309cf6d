#include "corvexa/columnar/record_batch.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <fmt/format.h>

namespace corvexa::columnar {

namespace {

std::size_t width(ArrowType t) noexcept {
    switch (t) {
        case ArrowType::Int32: return 4;
        case ArrowType::Int64: return 8;
        case ArrowType::UInt64: return 8;
        case ArrowType::Float64: return 8;
        case ArrowType::Utf8: return 4;  // one offset per value
    }
    return 0;
}

std::string_view type_name(ArrowType t) noexcept {
    switch (t) {
        case ArrowType::Int32: return "int32";
        case ArrowType::Int64: return "int64";
        case ArrowType::UInt64: return "uint64";
        case ArrowType::Float64: return "double";
        case ArrowType::Utf8: return "string";
    }
    return "?";
}

}  // namespace

ColumnBuilder::ColumnBuilder(ArrowType type, bool nullable, std::size_t capacity, std::size_t max_utf8_bytes)
    : nullable_(nullable), max_utf8_bytes_(max_utf8_bytes) {
    col_.type = type;
    col_.values.reserve((capacity + (type == ArrowType::Utf8 ? 1 : 0)) * width(type));
    if (nullable) col_.validity.reserve((capacity + 7) / 8);
    if (type == ArrowType::Utf8) push_value(std::int32_t{0});
}

template <class V>
void ColumnBuilder::push_value(V v) {
    const auto at = col_.values.size();
    col_.values.resize(at + sizeof(V));
    std::memcpy(col_.values.data() + at, &v, sizeof(V));
}

void ColumnBuilder::push_valid(bool valid) {
    if (nullable_) {
        if (length_ % 8 == 0) col_.validity.push_back(0);
        if (valid) col_.validity.back() |= static_cast<std::uint8_t>(1u << (length_ % 8));
    }
    if (!valid) ++col_.null_count;
    ++length_;
}

void ColumnBuilder::append(std::int32_t v) {
    assert(col_.type == ArrowType::Int32);
    push_value(v);
    push_valid(true);
}

void ColumnBuilder::append(std::int64_t v) {
    assert(col_.type == ArrowType::Int64);
    push_value(v);
    push_valid(true);
}

void ColumnBuilder::append(std::uint64_t v) {
    assert(col_.type == ArrowType::UInt64);
    push_value(v);
    push_valid(true);
}

void ColumnBuilder::append(double v) {
    assert(col_.type == ArrowType::Float64);
    push_value(v);
    push_valid(true);
}

void ColumnBuilder::append(std::string_view utf8) {
    assert(col_.type == ArrowType::Utf8);
    utf8_bytes_ += utf8.size();
    // Past the limit the offsets would wrap; stop storing and let finish() refuse.
    if (utf8_bytes_ <= max_utf8_bytes_) col_.data.append(utf8);
    push_value(static_cast<std::int32_t>(col_.data.size()));
    push_valid(true);
}

void ColumnBuilder::append_repeated(std::string_view utf8, std::size_t count) {
    assert(col_.type == ArrowType::Utf8);
    std::size_t bytes = 0;
    const std::size_t room = max_utf8_bytes_ - std::min(utf8_bytes_, max_utf8_bytes_);
    if (__builtin_mul_overflow(utf8.size(), count, &bytes) || bytes > room) {
        // Past the offset range: the appends one by one keep the count finish() reports.
        for (std::size_t i = 0; i < count; ++i) append(utf8);
        return;
    }
    utf8_bytes_ += bytes;
    const std::size_t start = col_.data.size();
    col_.data.resize(start + bytes);
    char* text = col_.data.data() + start;
    if (bytes > 0) {
        std::memcpy(text, utf8.data(), utf8.size());
        for (std::size_t filled = utf8.size(); filled < bytes;) {
            const std::size_t run = std::min(filled, bytes - filled);
            std::memcpy(text + filled, text, run);
            filled += run;
        }
    }
    const std::size_t at = col_.values.size();
    col_.values.resize(at + count * sizeof(std::int32_t));
    auto* offsets = col_.values.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        const auto end = static_cast<std::int32_t>(start + (i + 1) * utf8.size());
        std::memcpy(offsets + i * sizeof(std::int32_t), &end, sizeof(std::int32_t));
    }
    if (!nullable_) {
        length_ += count;
        return;
    }
    for (std::size_t i = 0; i < count; ++i) push_valid(true);
}

void ColumnBuilder::append_null() {
    assert(nullable_);
    switch (col_.type) {
        case ArrowType::Int32: push_value(std::int32_t{0}); break;
        case ArrowType::Int64: push_value(std::int64_t{0}); break;
        case ArrowType::UInt64: push_value(std::uint64_t{0}); break;
        case ArrowType::Float64: push_value(0.0); break;
        case ArrowType::Utf8: push_value(static_cast<std::int32_t>(col_.data.size())); break;
    }
    push_valid(false);
}

Result<Column> ColumnBuilder::finish() && {
    if (utf8_bytes_ > max_utf8_bytes_) return fail(utf8_capacity_error(utf8_bytes_, max_utf8_bytes_));
    col_.length = static_cast<std::int64_t>(length_);
    if (col_.null_count == 0) col_.validity.clear();
    return std::move(col_);
}

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<Column> columns, std::int64_t length) {
    if (schema.size() != columns.size())
        return fail(arrow_error(fmt::format("Invalid argument error: number of columns ({}) must match number of fields ({})",
                                            columns.size(), schema.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& f = schema[i];
        const auto& c = columns[i];
        if (c.length != length)
            return fail(arrow_error(
                "Invalid argument error: all columns in a record batch must have the specified row count"));
        if (c.type != f.type)
            return fail(arrow_error(fmt::format("Invalid argument error: column types must match schema types, "
                                                "expected {} but found {} at column index {}",
                                                type_name(f.type), type_name(c.type), i)));
        if (!f.nullable && c.null_count != 0)
            return fail(arrow_error(fmt::format("Invalid argument error: column '{}' is declared as non-nullable "
                                                "but contains null values",
                                                f.name)));
    }
    return RecordBatch(std::move(schema), std::move(columns), length);
}

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<Column> columns) {
    const std::int64_t length = columns.empty() ? 0 : columns.front().length;
    for (const auto& c : columns)
        if (c.length != length)
            return fail(arrow_error("Invalid argument error: all columns in a record batch must have the same length"));
    return make(std::move(schema), std::move(columns), length);
}

Error utf8_capacity_error(std::size_t bytes, std::size_t max_bytes) {
    return arrow_error(fmt::format(
        "Capacity error: string column holds {} bytes of text, more than the {} that 32-bit offsets address", bytes,
        max_bytes));
}

Error arrow_error(std::string text) {
    std::string message = text;
    return Error::Decode{DecodeErrorKind{DecodeErrorKind::Arrow{std::move(text)}}, std::move(message), nullptr};
}

std::string_view arrow_error_text(const Error& e) {
    if (const auto* d = e.get_if<Error::Decode>())
        if (const auto* a = std::get_if<DecodeErrorKind::Arrow>(&d->kind.v)) return a->text;
    return {};
}

}  // namespace corvexa::columnar
