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
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/stop.hpp"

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
// every row (and left unwritten until then), text bytes appended. The rows may be filled
// in parts, one thread each: a text column's part then holds its own bytes and offsets
// counted from its own first byte, until join_text() moves them into place.
template <class T>
class ColumnFill {
public:
    ColumnFill(std::size_t i, std::size_t rows)
        : def_(kvbe::TickTraits<T>::columns[i]), rule_(kvbe::TickTraits<T>::rules[i]),
          nullable_(TickArrow<T>::fields[i].nullable), rows_(rows), parts_(1, TextPart{rows, {}, 0, 0, {}}) {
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

    // Before the rows are filled in parts by several threads, part k the rows up to
    // `ends[k]` from the end of the one before (each starting at a multiple of 8): the
    // validity bitmap of a nullable column is made at once instead of at its first null,
    // and finish() drops it again when no value was null.
    void share_rows(std::span<const std::size_t> ends) {
        if (nullable_ && col_.validity.empty()) col_.validity.assign((rows_ + 7) / 8, 0xFF);
        if (!is_text()) return;
        parts_.clear();
        for (const std::size_t end : ends) parts_.push_back(TextPart{end, {}, 0, 0, {}});
    }

    // The text bytes of every part, counted in full even past the offsets' range.
    std::size_t text_bytes() const noexcept {
        std::size_t n = 0;
        for (const TextPart& p : parts_) n += p.utf8_bytes;
        return n;
    }

    // Once every part is filled, and only when text_bytes() is within the offsets' range:
    // makes room for the whole text, for join_text() to move each part into.
    void make_text_room() {
        if (parts_.size() < 2) return;
        starts_.assign(parts_.size(), 0);
        std::size_t total = 0;
        for (std::size_t k = 0; k < parts_.size(); ++k) {
            starts_[k] = total;
            total += parts_[k].bytes.size();
        }
        col_.data.resize_and_overwrite(total, [](char*, std::size_t n) { return n; });
    }

    // Part k's bytes into their place and its offsets counted from the column's first byte.
    // Parts on different threads at once, after make_text_room().
    void join_text(std::size_t k) noexcept {
        if (parts_.size() < 2) return;
        TextPart& p = parts_[k];
        const std::size_t first = k == 0 ? 0 : parts_[k - 1].end;
        if (!p.bytes.empty()) std::memcpy(col_.data.data() + starts_[k], p.bytes.data(), p.bytes.size());
        if (starts_[k] != 0) {
            auto* offsets = col_.values.data() + (first + 1) * sizeof(std::int32_t);
            const auto shift = static_cast<std::int32_t>(starts_[k]);
            for (std::size_t r = first; r < p.end; ++r, offsets += sizeof(std::int32_t)) {
                std::int32_t v;
                std::memcpy(&v, offsets, sizeof v);
                v += shift;
                std::memcpy(offsets, &v, sizeof v);
            }
        }
        p.bytes = TextBytes{};
    }

    // Nulls counted by fills of shared rows.
    void add_nulls(std::int64_t n) noexcept { col_.null_count += n; }

    // Rows [first, first + block.size()) of the batch, inside part `part`; their nulls are
    // counted in `nulls`. Fails on a value the rule cannot show.
    VoidResult fill(std::span<const T> block, std::size_t first, std::int64_t& nulls, std::size_t part = 0) {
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
            case ValueRule::RightOrEmpty: return put_rights(parts_[part], block, first, nulls);
            case ValueRule::DayType:
                for (std::size_t k = 0; k < block.size(); ++k) {
                    const auto code = field_at<std::int32_t>(block[k], at);
                    const bool known = code >= 0 && static_cast<std::size_t>(code) < kvbe::kDayTypeWords.size();
                    if (!known)
                        return fail(arrow_error("Invalid argument error: unknown day type code " + std::to_string(code)));
                    put_text(parts_[part], first + k, kvbe::kDayTypeWords[static_cast<std::size_t>(code)]);
                }
                return {};
            case ValueRule::Plain: break;
        }
        switch (def_.kind) {
            case ColumnKind::I64: put<std::int64_t>(block, first, nulls, plain<std::int64_t>()); break;
            case ColumnKind::Decimal: put<double>(block, first, nulls, plain<double>()); break;
            case ColumnKind::Text:
                for (std::size_t k = 0; k < block.size(); ++k)
                    put_text(parts_[part], first + k, std::string_view{*reinterpret_cast<const std::string*>(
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
        if (const std::size_t bytes = text_bytes(); bytes > kMaxUtf8Bytes) {
            if (!overflow) overflow = utf8_capacity_error(bytes, kMaxUtf8Bytes);
            return Column{};
        }
        if (parts_.size() == 1) col_.data = std::move(parts_.front().bytes);
        return std::move(col_);
    }

private:
    template <class V>
    auto plain() const {
        return [at = def_.offset](const T& rec) { return std::optional<V>(field_at<V>(rec, at)); };
    }

    // The rows of a part, up to `end`, and what its fill has made of them so far.
    struct TextPart {
        std::size_t end;
        TextBytes bytes;
        std::size_t utf8_bytes;  // counted in full even past the limit
        char32_t right_code;
        std::optional<std::string> right_text;
    };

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
    void put_text(TextPart& p, std::size_t r, std::string_view text) {
        if (p.bytes.capacity() == 0 && !text.empty()) p.bytes.reserve(text.size() * (p.end - r));
        p.utf8_bytes += text.size();
        if (p.utf8_bytes <= kMaxUtf8Bytes) p.bytes.append(text);
        put_offset(r + 1, p.bytes.size());
    }

    void put_null_text(TextPart& p, std::size_t r, std::int64_t& nulls) {
        put_offset(r + 1, p.bytes.size());
        mark_null(r, nulls);
    }

    VoidResult put_rights(TextPart& p, std::span<const T> block, std::size_t first, std::int64_t& nulls) {
        for (std::size_t k = 0; k < block.size(); ++k) {
            const std::size_t r = first + k;
            const auto code = field_at<char32_t>(block[k], def_.offset);
            if (code == 0) {
                rule_ == kvbe::ValueRule::RightOrNull ? put_null_text(p, r, nulls) : put_text(p, r, std::string_view{});
                continue;
            }
            // Rows of one right follow each other: its text is made once per run.
            if (code != p.right_code || !p.right_text) {
                p.right_text = right_text(code);
                p.right_code = code;
            }
            if (!p.right_text)
                return fail(arrow_error("Invalid argument error: right code " + std::to_string(code) +
                                        " is not a Unicode code point"));
            put_text(p, r, *p.right_text);
        }
        return {};
    }

    const kvbe::ColumnDef& def_;
    kvbe::ValueRule rule_;
    bool nullable_;
    std::size_t rows_;
    Column col_;
    std::vector<TextPart> parts_;
    std::vector<std::size_t> starts_;  // of each part's bytes in the column's, once joined
};

// Rows per block of the batch build: a block's records stay in cache while every column
// of a thread takes its values from them.
inline constexpr std::size_t kBuildBlockRows = 512;

// Below this many rows a batch is built on the calling thread alone.
inline constexpr std::size_t kSplitMinRows = 32 * 1024;

// How many threads a batch of `rows` rows is built on: one for a small batch, else one
// for each CPU the process may use, with never fewer than a quarter of kSplitMinRows rows
// each.
std::size_t build_threads(std::size_t rows) noexcept;

// Row ranges per build thread: the threads take ranges in turn until none is left, so one
// that began with a longer task (`extra`) or met slower rows takes fewer.
inline constexpr std::size_t kRangesPerThread = 4;

// The error of a batch whose columns could not be allocated: their size taken as the
// rows' own.
template <class T>
Error arrow_out_of_memory(std::size_t rows) {
    return Error::out_of_memory(rows * sizeof(T), rows, kvbe::TickTraits<T>::name, "as Arrow columns");
}

// Builds the given columns (indices into the record's columns, in table order). With
// `pool`, in parallel: every column by ranges of rows, each range on one thread, so that
// each row is read once; a text column's ranges are joined afterwards, again in parallel.
// `extra`, one more column the caller makes, is the first task taken, being the one that
// cannot be split. The error is the one a build row block by row block, column by column,
// would meet first. `stop` ends the build at the next block of rows (kBuildBlockRows) of
// each thread, with util::cancelled_error().
template <class T>
Result<std::vector<Column>> build_columns(std::span<const T> rows, std::span<const std::size_t> picked,
                                          const util::Stop& stop, util::BlockingPool* pool = nullptr,
                                          std::move_only_function<void()> extra = {}) {
    std::vector<ColumnFill<T>> fills;
    fills.reserve(picked.size());
    for (const auto i : picked) fills.emplace_back(i, rows.size());
    const std::size_t blocks = (rows.size() + kBuildBlockRows - 1) / kBuildBlockRows;
    const std::size_t threads = pool == nullptr ? 1 : build_threads(rows.size());
    const std::size_t ranges = threads == 1 ? 1 : std::min(blocks, threads * kRangesPerThread);
    // Range k: blocks [blocks * k / ranges, blocks * (k + 1) / ranges).
    auto range_block = [&](std::size_t k) { return blocks * k / ranges; };
    if (ranges > 1) {
        std::vector<std::size_t> ends(ranges);
        for (std::size_t k = 0; k < ranges; ++k) ends[k] = std::min(rows.size(), range_block(k + 1) * kBuildBlockRows);
        for (ColumnFill<T>& f : fills) f.share_rows(ends);
    }
    // Tasks: `extra`, then the row ranges.
    const std::size_t first_range = extra ? 1 : 0;
    const std::size_t tasks = first_range + ranges;
    struct Failure {
        std::size_t block = 0;
        std::size_t column = 0;
        std::optional<Error> error;
    };
    std::vector<Failure> failures(tasks);
    std::vector<std::int64_t> nulls(tasks * fills.size(), 0);
    auto fill_range = [&](std::size_t task) {
        const std::size_t k = task - first_range;
        for (std::size_t b = range_block(k); b < range_block(k + 1); ++b) {
            if (stop.requested()) {
                failures[task] = Failure{b, 0, util::cancelled_error()};
                return;
            }
            const std::size_t first = b * kBuildBlockRows;
            const auto block = rows.subspan(first, std::min(kBuildBlockRows, rows.size() - first));
            for (std::size_t c = 0; c < fills.size(); ++c)
                if (VoidResult ok = fills[c].fill(block, first, nulls[task * fills.size() + c], k); !ok) {
                    failures[task] = Failure{b, c, std::move(ok.error())};
                    return;
                }
        }
    };
    // A task runs on a pool thread, which must not throw: a refused allocation is its failure.
    util::run_taken(pool, threads, tasks, [&](std::size_t task) {
        try {
            if (task < first_range) extra();
            else fill_range(task);
        } catch (const std::bad_alloc&) {
            failures[task] = Failure{0, 0, arrow_out_of_memory<T>(rows.size())};
        }
    });
    Failure* first_failure = nullptr;
    for (Failure& f : failures)
        if (f.error && (!first_failure || std::pair(f.block, f.column) < std::pair(first_failure->block, first_failure->column)))
            first_failure = &f;
    if (first_failure) return fail(std::move(*first_failure->error));
    for (std::size_t task = 0; task < tasks; ++task)
        for (std::size_t c = 0; c < fills.size(); ++c) fills[c].add_nulls(nulls[task * fills.size() + c]);
    std::vector<std::size_t> joined;
    if (ranges > 1)
        for (std::size_t c = 0; c < fills.size(); ++c)
            if (fills[c].is_text() && fills[c].text_bytes() <= kMaxUtf8Bytes) {
                fills[c].make_text_room();
                joined.push_back(c);
            }
    if (!joined.empty())
        util::run_taken(pool, threads, ranges, [&](std::size_t k) {
            for (const std::size_t c : joined) fills[c].join_text(k);
        });
    // A value no rule can show is the error before any text past the offsets' range.
    std::optional<Error> overflow;
    std::vector<Column> out;
    out.reserve(fills.size());
    for (ColumnFill<T>& f : fills) out.push_back(std::move(f).finish(overflow));
    if (overflow) return fail(std::move(*overflow));
    return out;
}

// The `symbol` column: the per-row list when there is one (whatever its length), else the
// single symbol on every row, else none; util::cancelled_error() once `stop` is requested.
std::optional<Result<Column>> symbol_column(const ColumnPresence& presence, std::size_t row_count,
                                            const util::Stop& stop);
bool has_symbol_column(const ColumnPresence& presence) noexcept;

}  // namespace detail

// The batch of a result: a leading `symbol` column from the presence's symbols (never
// for OptionContract, whose `symbol` is a column of its own), then every column of the
// record whose name the presence contains, in record order, with `rows.size()` rows. A
// per-row symbol list of another length is refused with the row-count error. Reads the
// rows and the presence only; touches nothing else, so it may run without any lock. The
// columns are built in parallel on threads of `pool` when one is given; `stop` ends the
// build as for detail::build_columns.
template <class T>
Result<RecordBatch> read_arrow_batch_projected(std::span<const T> rows, const ColumnPresence& presence,
                                               const util::Stop& stop, util::BlockingPool* pool = nullptr) {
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
            make_symbols = [&] { sym = detail::symbol_column(presence, rows.size(), stop); };
    }
    Result<std::vector<Column>> built = fail(detail::arrow_out_of_memory<T>(rows.size()));
    try {
        built = detail::build_columns(rows, picked, stop, pool, std::move(make_symbols));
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
Result<RecordBatch> read_arrow_batch_full(std::span<const T> rows, const util::Stop& stop,
                                          util::BlockingPool* pool = nullptr) {
    auto schema = arrow_schema_for_qualname(kvbe::TickTraits<T>::name);
    if (!schema)
        return fail(Error::config_internal("generated schema must be present for " +
                                           std::string(kvbe::TickTraits<T>::name)));
    std::vector<std::size_t> all(TickArrow<T>::fields.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    Result<std::vector<Column>> built = fail(detail::arrow_out_of_memory<T>(rows.size()));
    try {
        built = detail::build_columns(rows, all, stop, pool);
    } catch (const std::bad_alloc&) {
    }
    if (!built) return fail(std::move(built.error()));
    return RecordBatch::make(std::move(*schema), std::move(*built));
}

}  // namespace corvexa::columnar
