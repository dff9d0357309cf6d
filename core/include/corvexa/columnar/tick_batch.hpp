#pragma once
// Record batches of tick records: the projected batch of a historical result (only the
// columns its response carried, behind an optional `symbol` column), the full-column
// batch, and the full schema of every record class by its name. One template serves every
// record type through TickTraits<T> and TickArrow<T>.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/columns.hpp"
#include "corvexa/gen/tick_arrow.hpp"

namespace corvexa::columnar {

// The full schema of a record class, by its exact class name (`TradeTick`, ...,
// `OptionContract`, `CalendarDay`); none for any other name. A new schema per call.
std::optional<Schema> arrow_schema_for_qualname(std::string_view name);

namespace detail {

// The one-character text of a right code; none for a value that is no Unicode scalar.
std::optional<std::string> right_text(char32_t code);

// Appends the value of column `i` of `rec` under its value rule. Fails only on a right
// code that is no code point.
template <class T>
VoidResult append_cell(ColumnBuilder& b, const T& rec, std::size_t i) {
    using kvbe::ColumnKind;
    using kvbe::ValueRule;
    const auto& def = kvbe::TickTraits<T>::columns[i];
    const char* at = reinterpret_cast<const char*>(&rec) + def.offset;
    const auto rule = kvbe::TickTraits<T>::rules[i];
    switch (rule) {
        case ValueRule::OptCode: {
            const auto& v = *reinterpret_cast<const std::optional<std::int32_t>*>(at);
            v ? b.append(*v) : b.append_null();
            return {};
        }
        case ValueRule::Expiration: {
            const auto v = *reinterpret_cast<const std::int32_t*>(at);
            v ? b.append(v) : b.append_null();
            return {};
        }
        case ValueRule::Strike: {
            if constexpr (requires { rec.expiration; }) {
                if (rec.expiration == 0) {
                    b.append_null();
                    return {};
                }
            }
            b.append(*reinterpret_cast<const double*>(at));
            return {};
        }
        case ValueRule::RightOrNull:
        case ValueRule::RightOrEmpty: {
            const char32_t code = *reinterpret_cast<const char32_t*>(at);
            if (code == 0) {
                rule == ValueRule::RightOrNull ? b.append_null() : b.append(std::string_view{});
                return {};
            }
            const auto text = right_text(code);
            if (!text)
                return fail(arrow_error("Invalid argument error: right code " + std::to_string(code) +
                                        " is not a Unicode code point"));
            b.append(std::string_view{*text});
            return {};
        }
        case ValueRule::DayType: {
            const auto code = *reinterpret_cast<const std::int32_t*>(at);
            const bool known = code >= 0 && static_cast<std::size_t>(code) < kvbe::kDayTypeWords.size();
            if (!known) return fail(arrow_error("Invalid argument error: unknown day type code " + std::to_string(code)));
            b.append(kvbe::kDayTypeWords[static_cast<std::size_t>(code)]);
            return {};
        }
        case ValueRule::Plain: break;
    }
    switch (def.kind) {
        case ColumnKind::I64: b.append(*reinterpret_cast<const std::int64_t*>(at)); break;
        case ColumnKind::Decimal: b.append(*reinterpret_cast<const double*>(at)); break;
        case ColumnKind::Text: b.append(std::string_view{*reinterpret_cast<const std::string*>(at)}); break;
        default: b.append(*reinterpret_cast<const std::int32_t*>(at)); break;
    }
    return {};
}

// Builds the given columns (indices into the record's columns, in table order) over the
// rows in one pass.
template <class T>
Result<std::vector<Column>> build_columns(std::span<const T> rows, std::span<const std::size_t> picked) {
    const auto& fields = TickArrow<T>::fields;
    std::vector<ColumnBuilder> builders;
    builders.reserve(picked.size());
    for (const auto i : picked) builders.emplace_back(fields[i].type, fields[i].nullable, rows.size());
    for (const auto& rec : rows)
        for (std::size_t k = 0; k < picked.size(); ++k)
            if (auto ok = append_cell(builders[k], rec, picked[k]); !ok) return fail(std::move(ok.error()));
    std::vector<Column> out;
    out.reserve(builders.size());
    for (auto& b : builders) {
        auto col = std::move(b).finish();
        if (!col) return fail(std::move(col.error()));
        out.push_back(std::move(*col));
    }
    return out;
}

// The `symbol` column: the per-row list when there is one (whatever its length), else the
// single symbol on every row, else none.
std::optional<Result<Column>> symbol_column(const ColumnPresence& presence, std::size_t row_count);

}  // namespace detail

// The batch of a result: a leading `symbol` column from the presence's symbols (never
// for OptionContract, whose `symbol` is a column of its own), then every column of the
// record whose name the presence contains, in record order, with `rows.size()` rows. A
// per-row symbol list of another length is refused with the row-count error. Reads the
// rows and the presence only; touches nothing else, so it may run without any lock.
template <class T>
Result<RecordBatch> read_arrow_batch_projected(std::span<const T> rows, const ColumnPresence& presence) {
    const auto& fields = TickArrow<T>::fields;
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (presence.contains(fields[i].name)) picked.push_back(i);
    Schema schema;
    std::vector<Column> columns;
    if constexpr (kvbe::TickTraits<T>::name != "OptionContract") {
        if (auto sym = detail::symbol_column(presence, rows.size())) {
            if (!*sym) return fail(std::move(sym->error()));
            schema.push_back(Field{"symbol", ArrowType::Utf8, false});
            columns.push_back(std::move(**sym));
        }
    }
    auto built = detail::build_columns(rows, picked);
    if (!built) return fail(std::move(built.error()));
    for (std::size_t k = 0; k < picked.size(); ++k) {
        const auto& f = fields[picked[k]];
        schema.push_back(Field{std::string(f.name), f.type, f.nullable});
        columns.push_back(std::move((*built)[k]));
    }
    return RecordBatch::make(std::move(schema), std::move(columns), static_cast<std::int64_t>(rows.size()));
}

// The batch of every column of the record, with the schema of the schema table and the
// row count taken from the columns; no `symbol` column.
template <class T>
Result<RecordBatch> read_arrow_batch_full(std::span<const T> rows) {
    auto schema = arrow_schema_for_qualname(kvbe::TickTraits<T>::name);
    if (!schema)
        return fail(Error::config_internal("generated schema must be present for " +
                                           std::string(kvbe::TickTraits<T>::name)));
    std::vector<std::size_t> all(TickArrow<T>::fields.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto built = detail::build_columns(rows, all);
    if (!built) return fail(std::move(built.error()));
    return RecordBatch::make(std::move(*schema), std::move(*built));
}

}  // namespace corvexa::columnar
