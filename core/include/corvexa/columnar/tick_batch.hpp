#pragma once
// Record batches of tick records: the projected batch of a historical result (only the
// columns its response carried, behind an optional `symbol` column), the full-column
// batch, and the full schema of every record class by its name. One template serves every
// record type through TickTraits<T> and TickArrow<T>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The field of type V at `offset` inside `rec`.
template <class V, class T>
V field_at(const T& rec, std::size_t offset) noexcept {
    V v;
    std::memcpy(&v, reinterpret_cast<const char*>(&rec) + offset, sizeof(V));
    return v;
}

// One column of the batch being filled, a block of rows at a time under the column's
// value rule: fixed-width values written in place, Utf8 values appended.
template <class T>
class ColumnFill {
public:
    ColumnFill(std::size_t i, std::size_t rows)
        : def_(kvbe::TickTraits<T>::columns[i]), rule_(kvbe::TickTraits<T>::rules[i]),
          nullable_(TickArrow<T>::fields[i].nullable), rows_(rows) {
        const ArrowType type = TickArrow<T>::fields[i].type;
        if (type == ArrowType::Utf8) {
            text_.emplace(type, nullable_, rows);
            return;
        }
        col_.type = type;
        col_.length = static_cast<std::int64_t>(rows);
        col_.values.resize(rows * (type == ArrowType::Int32 ? 4 : 8));
    }

    // Rows [first, first + block.size()) of the batch. Fails on a value the rule cannot
    // show.
    VoidResult fill(std::span<const T> block, std::size_t first) {
        using kvbe::ColumnKind;
        using kvbe::ValueRule;
        const std::size_t at = def_.offset;
        switch (rule_) {
            case ValueRule::OptCode:
                put<std::int32_t>(block, first, [at](const T& rec) { return field_at<std::optional<std::int32_t>>(rec, at); });
                return {};
            case ValueRule::Expiration:
                put<std::int32_t>(block, first, [at](const T& rec) {
                    const auto v = field_at<std::int32_t>(rec, at);
                    return v ? std::optional<std::int32_t>(v) : std::nullopt;
                });
                return {};
            case ValueRule::Strike:
                put<double>(block, first, [at](const T& rec) -> std::optional<double> {
                    if constexpr (requires { rec.expiration; })
                        if (rec.expiration == 0) return std::nullopt;
                    return field_at<double>(rec, at);
                });
                return {};
            case ValueRule::RightOrNull:
            case ValueRule::RightOrEmpty: return put_rights(block);
            case ValueRule::DayType:
                for (const T& rec : block) {
                    const auto code = field_at<std::int32_t>(rec, at);
                    const bool known = code >= 0 && static_cast<std::size_t>(code) < kvbe::kDayTypeWords.size();
                    if (!known)
                        return fail(arrow_error("Invalid argument error: unknown day type code " + std::to_string(code)));
                    text_->append(kvbe::kDayTypeWords[static_cast<std::size_t>(code)]);
                }
                return {};
            case ValueRule::Plain: break;
        }
        switch (def_.kind) {
            case ColumnKind::I64: put<std::int64_t>(block, first, plain<std::int64_t>()); break;
            case ColumnKind::Decimal: put<double>(block, first, plain<double>()); break;
            case ColumnKind::Text:
                for (const T& rec : block)
                    text_->append(std::string_view{*reinterpret_cast<const std::string*>(
                        reinterpret_cast<const char*>(&rec) + at)});
                break;
            default: put<std::int32_t>(block, first, plain<std::int32_t>()); break;
        }
        return {};
    }

    // The column; text past the offsets' range goes to `overflow` (the first such error
    // only), for the caller to report once every column's cells were read.
    Column finish(std::optional<Error>& overflow) && {
        if (!text_) {
            if (!col_.validity.empty() && rows_ % 8 != 0)
                col_.validity.back() &= static_cast<std::uint8_t>((1u << (rows_ % 8)) - 1);
            return std::move(col_);
        }
        auto col = std::move(*text_).finish();
        if (col) return std::move(*col);
        if (!overflow) overflow = std::move(col.error());
        return Column{};
    }

private:
    template <class V>
    auto plain() const {
        return [at = def_.offset](const T& rec) { return std::optional<V>(field_at<V>(rec, at)); };
    }

    // `read(rec)` gives a value or none for a null (stored as zero). The validity bitmap
    // is made at the first null of a nullable column; a null on another column is only
    // counted, for the batch to refuse.
    template <class V, class Read>
    void put(std::span<const T> block, std::size_t first, Read read) {
        std::uint8_t* out = col_.values.data() + first * sizeof(V);
        for (std::size_t k = 0; k < block.size(); ++k) {
            const std::optional<V> v = read(block[k]);
            const V stored = v ? *v : V{};
            std::memcpy(out + k * sizeof(V), &stored, sizeof(V));
            if (v) continue;
            ++col_.null_count;
            if (!nullable_) continue;
            if (col_.validity.empty()) col_.validity.assign((rows_ + 7) / 8, 0xFF);
            const std::size_t r = first + k;
            col_.validity[r / 8] &= static_cast<std::uint8_t>(~(1u << (r % 8)));
        }
    }

    VoidResult put_rights(std::span<const T> block) {
        for (const T& rec : block) {
            const auto code = field_at<char32_t>(rec, def_.offset);
            if (code == 0) {
                rule_ == kvbe::ValueRule::RightOrNull ? text_->append_null() : text_->append(std::string_view{});
                continue;
            }
            // Rows of one right follow each other: its text is made once per run.
            if (code != right_code_ || !right_text_) {
                right_text_ = right_text(code);
                right_code_ = code;
            }
            if (!right_text_)
                return fail(arrow_error("Invalid argument error: right code " + std::to_string(code) +
                                        " is not a Unicode code point"));
            text_->append(std::string_view{*right_text_});
        }
        return {};
    }

    const kvbe::ColumnDef& def_;
    kvbe::ValueRule rule_;
    bool nullable_;
    std::size_t rows_;
    Column col_;
    std::optional<ColumnBuilder> text_;
    char32_t right_code_ = 0;
    std::optional<std::string> right_text_;
};

// Rows per block of the batch build: a block's records stay in cache while every column
// takes its values from them.
inline constexpr std::size_t kBuildBlockRows = 512;

// Builds the given columns (indices into the record's columns, in table order).
template <class T>
Result<std::vector<Column>> build_columns(std::span<const T> rows, std::span<const std::size_t> picked) {
    std::vector<ColumnFill<T>> fills;
    fills.reserve(picked.size());
    for (const auto i : picked) fills.emplace_back(i, rows.size());
    for (std::size_t first = 0; first < rows.size(); first += kBuildBlockRows) {
        const auto block = rows.subspan(first, std::min(kBuildBlockRows, rows.size() - first));
        for (ColumnFill<T>& f : fills)
            if (VoidResult ok = f.fill(block, first); !ok) return fail(std::move(ok.error()));
    }
    // A value no rule can show is the error before any text past the offsets' range.
    std::optional<Error> overflow;
    std::vector<Column> out;
    out.reserve(fills.size());
    for (ColumnFill<T>& f : fills) out.push_back(std::move(f).finish(overflow));
    if (overflow) return fail(std::move(*overflow));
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
