#pragma once
// Record batches of tick records: the projected batch of a historical result (only the
// columns its response carried, behind an optional `symbol` column), the full-column
// batch, and the full schema of every record class by its name. One template serves every
// record type through TickTraits<T> and TickArrow<T>.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/columns.hpp"
#include "corvexa/gen/tick_arrow.hpp"
#include "corvexa/util/blocking_pool.hpp"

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
// value rule: fixed-width values and text offsets written in place into buffers sized for
// every row (and left unwritten until then), text bytes appended.
template <class T>
class ColumnFill {
public:
    ColumnFill(std::size_t i, std::size_t rows)
        : def_(kvbe::TickTraits<T>::columns[i]), rule_(kvbe::TickTraits<T>::rules[i]),
          nullable_(TickArrow<T>::fields[i].nullable), rows_(rows) {
        const ArrowType type = TickArrow<T>::fields[i].type;
        col_.type = type;
        col_.length = static_cast<std::int64_t>(rows);
        if (type == ArrowType::Utf8) {
            col_.values.resize((rows + 1) * sizeof(std::int32_t));
            put_offset(0, 0);
            return;
        }
        col_.values.resize(rows * (type == ArrowType::Int32 ? 4 : 8));
    }

    bool is_text() const noexcept { return col_.type == ArrowType::Utf8; }

    // Before fixed-width values are filled by several threads, each its own rows (starting
    // at multiples of 8): the validity bitmap of a nullable column is made at once instead
    // of at its first null, and finish() drops it again when no value was null.
    void share_rows() {
        if (nullable_ && !is_text() && col_.validity.empty()) col_.validity.assign((rows_ + 7) / 8, 0xFF);
    }

    // Nulls counted by fills of shared rows.
    void add_nulls(std::int64_t n) noexcept { col_.null_count += n; }

    // Rows [first, first + block.size()) of the batch; their nulls are counted in `nulls`.
    // Fails on a value the rule cannot show.
    VoidResult fill(std::span<const T> block, std::size_t first, std::int64_t& nulls) {
        using kvbe::ColumnKind;
        using kvbe::ValueRule;
        const std::size_t at = def_.offset;
        switch (rule_) {
            case ValueRule::OptCode:
                put<std::int32_t>(block, first, nulls, [at](const T& rec) { return field_at<std::optional<std::int32_t>>(rec, at); });
                return {};
            case ValueRule::Expiration:
                put<std::int32_t>(block, first, nulls, [at](const T& rec) {
                    const auto v = field_at<std::int32_t>(rec, at);
                    return v ? std::optional<std::int32_t>(v) : std::nullopt;
                });
                return {};
            case ValueRule::Strike:
                put<double>(block, first, nulls, [at](const T& rec) -> std::optional<double> {
                    if constexpr (requires { rec.expiration; })
                        if (rec.expiration == 0) return std::nullopt;
                    return field_at<double>(rec, at);
                });
                return {};
            case ValueRule::RightOrNull:
            case ValueRule::RightOrEmpty: return put_rights(block, first, nulls);
            case ValueRule::DayType:
                for (std::size_t k = 0; k < block.size(); ++k) {
                    const auto code = field_at<std::int32_t>(block[k], at);
                    const bool known = code >= 0 && static_cast<std::size_t>(code) < kvbe::kDayTypeWords.size();
                    if (!known)
                        return fail(arrow_error("Invalid argument error: unknown day type code " + std::to_string(code)));
                    put_text(first + k, kvbe::kDayTypeWords[static_cast<std::size_t>(code)]);
                }
                return {};
            case ValueRule::Plain: break;
        }
        switch (def_.kind) {
            case ColumnKind::I64: put<std::int64_t>(block, first, nulls, plain<std::int64_t>()); break;
            case ColumnKind::Decimal: put<double>(block, first, nulls, plain<double>()); break;
            case ColumnKind::Text:
                for (std::size_t k = 0; k < block.size(); ++k)
                    put_text(first + k, std::string_view{*reinterpret_cast<const std::string*>(
                                            reinterpret_cast<const char*>(&block[k]) + at)});
                break;
            default: put<std::int32_t>(block, first, nulls, plain<std::int32_t>()); break;
        }
        return {};
    }

    // The column; text past the offsets' range goes to `overflow` (the first such error
    // only), for the caller to report once every column's cells were read.
    Column finish(std::optional<Error>& overflow) && {
        if (col_.null_count == 0) col_.validity.clear();
        if (!col_.validity.empty() && rows_ % 8 != 0)
            col_.validity.back() &= static_cast<std::uint8_t>((1u << (rows_ % 8)) - 1);
        if (utf8_bytes_ > kMaxUtf8Bytes) {
            if (!overflow) overflow = utf8_capacity_error(utf8_bytes_, kMaxUtf8Bytes);
            return Column{};
        }
        return std::move(col_);
    }

private:
    template <class V>
    auto plain() const {
        return [at = def_.offset](const T& rec) { return std::optional<V>(field_at<V>(rec, at)); };
    }

    // Row `r` is null: counted, and marked in the validity bitmap of a nullable column,
    // which is made at its first null (a null on another column is only counted, for the
    // batch to refuse).
    void mark_null(std::size_t r, std::int64_t& nulls) {
        ++nulls;
        if (!nullable_) return;
        if (col_.validity.empty()) col_.validity.assign((rows_ + 7) / 8, 0xFF);
        col_.validity[r / 8] &= static_cast<std::uint8_t>(~(1u << (r % 8)));
    }

    // `read(rec)` gives a value or none for a null (stored as zero).
    template <class V, class Read>
    void put(std::span<const T> block, std::size_t first, std::int64_t& nulls, Read read) {
        std::uint8_t* out = col_.values.data() + first * sizeof(V);
        for (std::size_t k = 0; k < block.size(); ++k) {
            const std::optional<V> v = read(block[k]);
            const V stored = v ? *v : V{};
            std::memcpy(out + k * sizeof(V), &stored, sizeof(V));
            if (!v) mark_null(first + k, nulls);
        }
    }

    void put_offset(std::size_t i, std::size_t end) noexcept {
        const auto v = static_cast<std::int32_t>(end);
        std::memcpy(col_.values.data() + i * sizeof(std::int32_t), &v, sizeof v);
    }

    // The text of row `r`. Past the offsets' range nothing more is stored, and finish()
    // refuses the column.
    void put_text(std::size_t r, std::string_view text) {
        if (col_.data.capacity() == 0 && !text.empty()) col_.data.reserve(text.size() * (rows_ - r));
        utf8_bytes_ += text.size();
        if (utf8_bytes_ <= kMaxUtf8Bytes) col_.data.append(text);
        put_offset(r + 1, col_.data.size());
    }

    void put_null_text(std::size_t r, std::int64_t& nulls) {
        put_offset(r + 1, col_.data.size());
        mark_null(r, nulls);
    }

    VoidResult put_rights(std::span<const T> block, std::size_t first, std::int64_t& nulls) {
        for (std::size_t k = 0; k < block.size(); ++k) {
            const std::size_t r = first + k;
            const auto code = field_at<char32_t>(block[k], def_.offset);
            if (code == 0) {
                rule_ == kvbe::ValueRule::RightOrNull ? put_null_text(r, nulls) : put_text(r, std::string_view{});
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
            put_text(r, *right_text_);
        }
        return {};
    }

    const kvbe::ColumnDef& def_;
    kvbe::ValueRule rule_;
    bool nullable_;
    std::size_t rows_;
    Column col_;
    std::size_t utf8_bytes_ = 0;  // counted in full even past the limit
    char32_t right_code_ = 0;
    std::optional<std::string> right_text_;
};

// Rows per block of the batch build: a block's records stay in cache while every column
// of a thread takes its values from them.
inline constexpr std::size_t kBuildBlockRows = 512;

// Below this many rows a batch is built on the calling thread alone.
inline constexpr std::size_t kSplitMinRows = 32 * 1024;

// How many row ranges a batch of `rows` rows is built in: one for a small batch, else one
// for each CPU the process may use, a range never under a quarter of kSplitMinRows.
std::size_t build_threads(std::size_t rows) noexcept;

// The error of a batch whose columns could not be allocated: their size taken as the
// rows' own.
template <class T>
Error arrow_out_of_memory(std::size_t rows) {
    return Error::out_of_memory(rows * sizeof(T), rows, kvbe::TickTraits<T>::name, "as Arrow columns");
}

// Builds the given columns (indices into the record's columns, in table order). With
// `pool`, in parallel: the fixed-width columns by ranges of rows, one range a thread, so
// that each row is read once and each thread touches the pages of its own rows first;
// each text column (whose offsets depend on every row before) by one thread over every
// row, as is `extra`, one more column the caller makes. The error is the one a build row
// block by row block, column by column, would meet first.
template <class T>
Result<std::vector<Column>> build_columns(std::span<const T> rows, std::span<const std::size_t> picked,
                                          util::BlockingPool* pool = nullptr,
                                          std::move_only_function<void()> extra = {}) {
    std::vector<ColumnFill<T>> fills;
    fills.reserve(picked.size());
    for (const auto i : picked) fills.emplace_back(i, rows.size());
    const std::size_t ranges = pool == nullptr ? 1 : build_threads(rows.size());
    std::vector<std::size_t> fixed, text;
    for (std::size_t c = 0; c < fills.size(); ++c) (fills[c].is_text() && ranges > 1 ? text : fixed).push_back(c);
    if (ranges > 1)
        for (const std::size_t c : fixed) fills[c].share_rows();
    // Tasks: the row ranges of the fixed-width columns (all columns on one thread), then
    // one per text column, then `extra`.
    const std::size_t tasks = ranges + text.size() + (extra ? 1 : 0);
    const std::size_t blocks = (rows.size() + kBuildBlockRows - 1) / kBuildBlockRows;
    struct Failure {
        std::size_t block = 0;
        std::size_t column = 0;
        std::optional<Error> error;
    };
    std::vector<Failure> failures(tasks);
    std::vector<std::int64_t> nulls(tasks * fills.size(), 0);
    auto fill_blocks = [&](std::size_t task, std::span<const std::size_t> cols, std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b) {
            const std::size_t first = b * kBuildBlockRows;
            const auto block = rows.subspan(first, std::min(kBuildBlockRows, rows.size() - first));
            for (const std::size_t c : cols)
                if (VoidResult ok = fills[c].fill(block, first, nulls[task * fills.size() + c]); !ok) {
                    failures[task] = Failure{b, c, std::move(ok.error())};
                    return;
                }
        }
    };
    // A task runs on a pool thread, which must not throw: a refused allocation is its failure.
    auto run_task = [&](std::size_t task) {
        try {
            if (task < ranges) {
                fill_blocks(task, fixed, blocks * task / ranges, blocks * (task + 1) / ranges);
            } else if (task < ranges + text.size()) {
                fill_blocks(task, std::span<const std::size_t>(&text[task - ranges], 1), 0, blocks);
            } else {
                extra();
            }
        } catch (const std::bad_alloc&) {
            failures[task] = Failure{0, 0, arrow_out_of_memory<T>(rows.size())};
        }
    };
    util::run_split(pool, tasks, run_task);
    Failure* first_failure = nullptr;
    for (Failure& f : failures)
        if (f.error && (!first_failure || std::pair(f.block, f.column) < std::pair(first_failure->block, first_failure->column)))
            first_failure = &f;
    if (first_failure) return fail(std::move(*first_failure->error));
    for (std::size_t task = 0; task < tasks; ++task)
        for (std::size_t c = 0; c < fills.size(); ++c) fills[c].add_nulls(nulls[task * fills.size() + c]);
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
bool has_symbol_column(const ColumnPresence& presence) noexcept;

}  // namespace detail

// The batch of a result: a leading `symbol` column from the presence's symbols (never
// for OptionContract, whose `symbol` is a column of its own), then every column of the
// record whose name the presence contains, in record order, with `rows.size()` rows. A
// per-row symbol list of another length is refused with the row-count error. Reads the
// rows and the presence only; touches nothing else, so it may run without any lock. The
// columns are built in parallel on threads of `pool` when one is given.
template <class T>
Result<RecordBatch> read_arrow_batch_projected(std::span<const T> rows, const ColumnPresence& presence,
                                               util::BlockingPool* pool = nullptr) {
    const auto& fields = TickArrow<T>::fields;
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (presence.contains(fields[i].name)) picked.push_back(i);
    Schema schema;
    std::vector<Column> columns;
    std::optional<Result<Column>> sym;
    std::move_only_function<void()> make_symbols;
    if constexpr (kvbe::TickTraits<T>::name != "OptionContract") {
        if (detail::has_symbol_column(presence))
            make_symbols = [&] { sym = detail::symbol_column(presence, rows.size()); };
    }
    Result<std::vector<Column>> built = fail(detail::arrow_out_of_memory<T>(rows.size()));
    try {
        built = detail::build_columns(rows, picked, pool, std::move(make_symbols));
    } catch (const std::bad_alloc&) {
    }
    if (sym) {
        if (!*sym) return fail(std::move(sym->error()));
        schema.push_back(Field{"symbol", ArrowType::Utf8, false});
        columns.push_back(std::move(**sym));
    }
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
Result<RecordBatch> read_arrow_batch_full(std::span<const T> rows, util::BlockingPool* pool = nullptr) {
    auto schema = arrow_schema_for_qualname(kvbe::TickTraits<T>::name);
    if (!schema)
        return fail(Error::config_internal("generated schema must be present for " +
                                           std::string(kvbe::TickTraits<T>::name)));
    std::vector<std::size_t> all(TickArrow<T>::fields.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    Result<std::vector<Column>> built = fail(detail::arrow_out_of_memory<T>(rows.size()));
    try {
        built = detail::build_columns(rows, all, pool);
    } catch (const std::bad_alloc&) {
    }
    if (!built) return fail(std::move(built.error()));
    return RecordBatch::make(std::move(*schema), std::move(*built));
}

}  // namespace corvexa::columnar
