#include "corvexa/flatfiles/arrow.hpp"

#include <fmt/format.h>

namespace corvexa::flatfiles {

using columnar::ArrowType;
using columnar::ColumnBuilder;

Result<columnar::RecordBatch> rows_to_arrow(std::span<const FlatFileRow> rows) {
    if (rows.empty()) return columnar::RecordBatch::make({}, {}, 0);
    const std::size_t n = rows.size();
    ColumnBuilder symbol(ArrowType::Utf8, false, n);
    ColumnBuilder expiration(ArrowType::Int32, true, n);
    ColumnBuilder strike(ArrowType::Float64, true, n);
    ColumnBuilder right(ArrowType::Utf8, true, n);
    columnar::Schema schema{{"symbol", ArrowType::Utf8, false},
                            {"expiration", ArrowType::Int32, true},
                            {"strike", ArrowType::Float64, true},
                            {"right", ArrowType::Utf8, true}};
    std::vector<ColumnBuilder> data;
    for (const auto& [name, value] : rows.front().values) {
        const ArrowType t = std::holds_alternative<double>(value) ? ArrowType::Float64 : ArrowType::Int32;
        schema.push_back({name, t, false});
        data.emplace_back(t, false, n);
    }
    for (std::size_t j = 0; j < n; ++j) {
        const FlatFileRow& row = rows[j];
        symbol.append(std::string_view(row.symbol));
        row.expiration ? expiration.append(*row.expiration) : expiration.append_null();
        row.strike ? strike.append(*row.strike) : strike.append_null();
        row.right ? right.append(std::string_view(&*row.right, 1)) : right.append_null();
        if (row.values.size() != data.size()) return fail(Error::decode_truncated_row(j, data.size(), row.values.size()));
        for (std::size_t k = 0; k < row.values.size(); ++k) {
            const auto& [name, value] = row.values[k];
            const columnar::Field& field = schema[4 + k];
            if (name != field.name)
                return fail(Error::decode_column_type_mismatch(j, fmt::format("col_{}", k), field.name, name));
            const bool is_float = std::holds_alternative<double>(value);
            if (is_float != (field.type == ArrowType::Float64))
                return fail(Error::decode_column_type_mismatch(j, name, is_float ? "Int32" : "Float64",
                                                               is_float ? "Float64" : "Int32"));
            if (is_float) data[k].append(std::get<double>(value));
            else data[k].append(std::get<std::int32_t>(value));
        }
    }
    std::vector<columnar::Column> columns;
    columns.reserve(schema.size());
    for (ColumnBuilder* b : {&symbol, &expiration, &strike, &right}) {
        auto c = std::move(*b).finish();
        if (!c) return fail(std::move(c.error()));
        columns.push_back(std::move(*c));
    }
    for (auto& b : data) {
        auto c = std::move(b).finish();
        if (!c) return fail(std::move(c.error()));
        columns.push_back(std::move(*c));
    }
    auto batch = columnar::RecordBatch::make(std::move(schema), std::move(columns), static_cast<std::int64_t>(n));
    if (!batch)
        return fail(columnar::arrow_error(fmt::format("rows_to_arrow: {}", columnar::arrow_error_text(batch.error()))));
    return batch;
}

}  // namespace corvexa::flatfiles
