#pragma once
// The one generic tick decoder. A record type is described by a tuple of FieldSpec, one
// per field in record order (generated from the tick table); parse_ticks resolves every
// column once. A lazily read table is then filled row by row in one pass, each record
// whole: a row whose cells all come in their readers' usual cases straight from its
// bytes, any other row through a buffer of its cells. Any other table, and one whose pass
// fails, is filled in blocks of 256 rows field by field, which finds the error to report.
// Each field's fill is instantiated for its member, reader and role, so no cell
// dispatches on the field. Either fill looks at the thread's decode stop every
// kStopCheckRows rows (stop.hpp).
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/util/inlining.hpp"
#include "orva/decode/cell_wire.hpp"

namespace corvexa::orva::decode {

// How a field's column is found and what its absence means.
//   Required  looked up first (with aliases); missing fails a table with rows.
//   Optional  looked up with aliases; missing leaves the field zero; Null stores zero.
//   Nullable  as Optional, for an optional 32-bit field: missing or Null is absent.
//   Contract  expiration/strike/right: exact header name only, no lookup event.
enum class Role : std::uint8_t { Required, Optional, Nullable, Contract };

template <auto Member, auto Reader, Role R>
struct FieldSpec {
    static constexpr Role role = R;
    std::string_view header;  // looked up and named in errors, also when an alias matched
};

namespace row_fill_detail {

template <class M>
struct member_of;
template <class C, class F>
struct member_of<F C::*> {
    using field = F;
};

template <auto Member, auto Reader, Role R, class T>
DecodeStatus fill(const FieldSpec<Member, Reader, R>& spec, std::size_t column, const TableView& table,
                  std::size_t first_row, std::span<T> records) {
    using Field = typename member_of<decltype(Member)>::field;
    // A direct call, so the reader inlines into the column loop.
    constexpr auto read = [](const CellRef* cell, std::size_t c) { return Reader(cell, c); };
    if constexpr (R == Role::Nullable) {
        return extract_nullable_column(table, first_row, records, column, spec.header, read,
                                       [](T& rec, const std::optional<std::int32_t>& v) {
                                           // Flag and value copied apart: copying the optional whole
                                           // reloads it wider than it was written, which stalls.
                                           if (v.has_value()) rec.*Member = *v;
                                           else (rec.*Member).reset();
                                       });
    } else {
        return extract_column(table, first_row, records, column, spec.header, Field{}, read,
                              [](T& rec, auto v) { rec.*Member = static_cast<Field>(v); });
    }
}

// What a field's reader answers: CellRead<V>, whose value_type is std::optional<V>.
template <auto Reader>
using ReadOf = decltype(Reader(nullptr, std::size_t{0}));

// A field whose cell is usually the same on every row of a table: the contract columns of
// a single-contract pull, and the date. Its last cell and answer are kept, so a repeated
// cell skips the reader (a price division, a date check, a text compare).
template <auto Reader>
inline constexpr bool kReadsDate = false;
template <>
inline constexpr bool kReadsDate<&read_date> = true;
template <auto Reader, Role R>
inline constexpr bool kRepeats = R == Role::Contract || kReadsDate<Reader>;
static_assert(kRepeats<&read_date, Role::Optional> && !kRepeats<&read_number, Role::Optional>);

template <class F>
struct LastOf {
    using type = std::monostate;  // nothing kept
};
template <auto Member, auto Reader, Role R>
    requires kRepeats<Reader, R>
struct LastOf<FieldSpec<Member, Reader, R>> {
    struct type {
        CellRef cell{};  // Unset until a cell was read
        typename ReadOf<Reader>::value_type value{};
    };
};

CORVEXA_ALWAYS_INLINE inline bool same_cell(const CellRef& a, const CellRef& b) noexcept {
    if (a.kind != b.kind || a.aux != b.aux) return false;
    if (a.kind != CellRef::Case::Text) return a.number == b.number;
    // Texts here are a right or a date: a few bytes, compared in place.
    for (std::uint32_t i = 0; i < a.aux; ++i)
        if (a.text[i] != b.text[i]) return false;
    return true;
}

// A field set from its reader's answer: none stores zero, or no value for a nullable one.
template <auto Member, Role R, class T, class V>
CORVEXA_ALWAYS_INLINE inline void assign(T& rec, const std::optional<V>& v) {
    using Field = typename member_of<decltype(Member)>::field;
    if constexpr (R == Role::Nullable) {
        if (v.has_value()) rec.*Member = *v;
        else (rec.*Member).reset();
    } else {
        rec.*Member = v.has_value() ? static_cast<Field>(*v) : Field{};
    }
}

// A field's next cell read in whatever case it comes, checked as the buffered read checks
// it, and its reader's answer put in `v`: the position after the cell, or null on any
// error. Out of line, and passing the position by value, as skip_cells does; one copy per
// reader, not per field.
template <auto Reader>
[[gnu::noinline]] const std::uint8_t* read_other_case(const std::uint8_t* from, const std::uint8_t* end,
                                                      std::size_t column, typename ReadOf<Reader>::value_type& v) {
    cell_wire::Cursor row(from, end);
    CellRef c;
    if (!cell_wire::skip_cell(row, c)) return nullptr;
    const auto r = Reader(&c, column);
    if (!r) return nullptr;
    v = *r;
    return row.p;
}

// One field of one record from the row's cells; false on any error (the block fill then
// finds and reports it).
template <auto Member, auto Reader, Role R, class T, class Last>
CORVEXA_ALWAYS_INLINE inline bool store(const FieldSpec<Member, Reader, R>&, std::size_t column, const CellRef* cells,
                                        std::size_t count, T& rec, Last& last) {
    const CellRef* cell = column < count ? cells + column : nullptr;
    constexpr bool kept = !std::is_same_v<Last, std::monostate>;
    typename ReadOf<Reader>::value_type v;
    bool repeated = false;
    if constexpr (kept) {
        repeated = cell && cell->kind != CellRef::Case::Unset && same_cell(*cell, last.cell);
        if (repeated) v = last.value;
    }
    if (!repeated) {
        const auto r = Reader(cell, column);
        if (!r) [[unlikely]]
            return false;
        v = *r;
        if constexpr (kept)
            if (cell) last = {*cell, v};
    }
    assign<Member, R>(rec, v);
    return true;
}

// One record from the row's cells, every field in record order. Only rows the direct
// read cannot take come here (a short row, two fields on one column), so its inlining is
// left to the compiler: forced, it was about half of each decoder's compile time.
template <class T, class... F, class Last, std::size_t N, std::size_t... I>
bool store_all(const std::tuple<F...>& fields, const std::array<std::optional<std::size_t>, N>& columns,
               const CellRef* cells, std::size_t count, T& rec, Last& last, std::index_sequence<I...>) {
    return ((!columns[I] || store(std::get<I>(fields), *columns[I], cells, count, rec, std::get<I>(last))) && ...);
}

// The order of the server's own layout: the contract fields first, then every other
// field, each group in record order. A table in it is read through a sequence fixed at
// compile time, as one in record order is, rather than through the plan's runs.
template <class... F>
consteval std::array<std::size_t, sizeof...(F)> contract_first_order() {
    constexpr std::array<Role, sizeof...(F)> roles{F::role...};
    std::array<std::size_t, sizeof...(F)> order{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < roles.size(); ++i)
        if (roles[i] == Role::Contract) order[k++] = i;
    for (std::size_t i = 0; i < roles.size(); ++i)
        if (roles[i] != Role::Contract) order[k++] = i;
    return order;
}
template <class... F>
inline constexpr std::array<std::size_t, sizeof...(F)> kContractFirst = contract_first_order<F...>();

// Whether the fields with a column meet a row's cells in `sequence`'s order.
template <std::size_t N>
bool columns_rise_in(const std::array<std::optional<std::size_t>, N>& columns,
                     std::span<const std::size_t, N> sequence) {
    std::optional<std::size_t> before;
    for (const std::size_t f : sequence) {
        if (!columns[f]) continue;
        if (before && *columns[f] < *before) return false;
        before = columns[f];
    }
    return true;
}

// The order in which a row's cells meet the fields: field indices by rising column. Rows
// can be read in their expected shape when no two fields share a column and the captured
// column (if any) is none of them; cells of other columns are checked and skipped.
template <std::size_t N>
struct ShapePlan {
    bool readable = false;
    bool record_order = false;    // the columns rise in record order
    bool contract_first = false;  // the columns rise in contract_first_order (and not in record order)
    std::size_t count = 0;        // fields with a column
    std::array<std::size_t, N> order{};
    // `order` cut where it leaves record order: each run is a span of fields, first to
    // last, whose columns rise in record order (fields between without a column included).
    struct Run {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    std::size_t run_count = 0;
    std::array<Run, N> runs{};
    std::size_t lead = 0;  // the cells before the first field's column
};

template <std::size_t N>
ShapePlan<N> plan_shape(const std::array<std::optional<std::size_t>, N>& columns, std::optional<std::size_t> capture,
                        std::span<const std::size_t, N> contract_first) {
    ShapePlan<N> plan;
    for (std::size_t i = 0; i < N; ++i)
        if (columns[i]) plan.order[plan.count++] = i;
    const auto first = plan.order.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(plan.count);
    std::stable_sort(first, last, [&](std::size_t a, std::size_t b) { return *columns[a] < *columns[b]; });
    for (std::size_t k = 0; k < plan.count; ++k) {
        const std::size_t c = *columns[plan.order[k]];
        if ((k > 0 && c == *columns[plan.order[k - 1]]) || (capture && c == *capture)) return plan;
    }
    plan.readable = true;
    plan.record_order = std::is_sorted(first, last);
    plan.contract_first = !plan.record_order && columns_rise_in(columns, contract_first);
    if (plan.count > 0) plan.lead = *columns[plan.order[0]];
    for (std::size_t k = 0; k < plan.count; ++k) {
        const std::size_t f = plan.order[k];
        const bool follows = k > 0 && f > plan.order[k - 1] &&
                             std::none_of(columns.begin() + static_cast<std::ptrdiff_t>(plan.order[k - 1]) + 1,
                                          columns.begin() + static_cast<std::ptrdiff_t>(f),
                                          [](const auto& c) { return c.has_value(); });
        if (follows) plan.runs[plan.run_count - 1].last = f;
        else plan.runs[plan.run_count++] = {f, f};
    }
    return plan;
}

// Skips a row's cells from `from` (cell `at`) up to cell `column` (to the row's end for
// none), checking each, and takes the captured text on the way. Out of line, and passing
// the position by value, so the inlined reads around it keep theirs in registers.
struct Skipped {
    const std::uint8_t* p;  // null when a cell failed its check
    std::size_t at;
};
[[gnu::noinline]] inline Skipped skip_cells(const std::uint8_t* from, const std::uint8_t* end, std::size_t at,
                                            std::optional<std::size_t> column, std::optional<std::size_t> capture,
                                            std::optional<std::string_view>& text) {
    cell_wire::Cursor row(from, end);
    for (; column ? at < *column : !row.done(); ++at) {
        CellRef c;
        if (!cell_wire::skip_cell(row, c)) return {nullptr, at};
        if (capture && at == *capture) text = CellRef::text_of(&c);
    }
    return {row.p, at};
}

// The cells before the first field's column (a leading root column, say), read inline:
// they come on every row, and the call skip_cells is would cost more than the cells.
CORVEXA_ALWAYS_INLINE inline bool skip_leading(cell_wire::Cursor& row, std::size_t& at, std::size_t lead,
                                               std::optional<std::size_t> capture,
                                               std::optional<std::string_view>& text) {
    for (; at < lead; ++at) {
        CellRef c;
        if (!cell_wire::skip_cell(row, c)) return false;
        if (capture && at == *capture) text = CellRef::text_of(&c);
    }
    return true;
}

// One field from the row's next cells: its cell, after any cells of other columns before
// it, read in its reader's usual case. A repeated contract or date cell takes the answer
// kept from the row where it was read.
template <auto Member, auto Reader, Role R, class T, class Last>
CORVEXA_ALWAYS_INLINE inline bool read_expected(const FieldSpec<Member, Reader, R>&,
                                                const std::optional<std::size_t>& column, cell_wire::Cursor& row,
                                                std::size_t& at, std::optional<std::size_t> capture,
                                                std::optional<std::string_view>& text, T& rec, Last& last) {
    if (!column) return true;
    if (at < *column) [[unlikely]] {
        const Skipped s = skip_cells(row.p, row.end, at, column, capture, text);
        if (!s.p) return false;
        row.p = s.p;
        at = s.at;
    }
    using Usual = UsualCase<Reader>;
    using Field = typename member_of<decltype(Member)>::field;
    const std::uint8_t* const start = row.p;
    CellRef c;
    if (!cell_wire::read_cell_as<Usual::kind>(row, c)) [[unlikely]] {
        // Another case (a Null, say) costs this cell alone, not the row's direct read.
        typename ReadOf<Reader>::value_type other;
        row.p = read_other_case<Reader>(start, row.end, *column, other);
        if (!row.p) return false;
        assign<Member, R>(rec, other);
        ++at;
        return true;
    }
    ++at;
    typename ReadOf<Reader>::value_type::value_type v;
    if constexpr (!std::is_same_v<Last, std::monostate>) {
        // The kept answer of the same cell is a value: that cell was in the usual case too.
        if (same_cell(c, last.cell)) {
            v = *last.value;
        } else {
            if (!Usual::read(c, v)) return false;
            last = {c, v};
        }
    } else if (!Usual::read(c, v)) {
        return false;
    }
    if constexpr (R == Role::Nullable) rec.*Member = v;
    else rec.*Member = static_cast<Field>(v);
    return true;
}

// One record from a row whose fields' cells all come in their usual case, the fields met
// in the order of I (record order, or the server's): false, with `rec` and `text`
// meaningless, for any row that is not so; the caller then reads the row the general
// way. A field whose cell comes in another case is read from it alone.
template <class T, class... F, class Last, std::size_t N, std::size_t... I>
CORVEXA_FLATTEN bool read_expected_row(std::span<const std::uint8_t> body, const std::tuple<F...>& fields,
                                       const std::array<std::optional<std::size_t>, N>& columns,
                                       std::size_t lead, std::optional<std::size_t> capture, T& rec, Last& last,
                                       std::optional<std::string_view>& text, std::index_sequence<I...>) {
    cell_wire::Cursor row(body);
    std::size_t at = 0;
    if (!skip_leading(row, at, lead, capture, text)) return false;
    if (!(read_expected(std::get<I>(fields), columns[I], row, at, capture, text, rec, std::get<I>(last)) && ...))
        return false;
    return row.done() || skip_cells(row.p, row.end, at, std::nullopt, capture, text).p;
}

// As read_expected_row, for columns in another order than the record's fields: the
// plan's runs are read one after the other, each field of a run through its own inlined
// read, so a row costs a range check per field and run rather than a search per field.
template <class T, class... F, class Last, std::size_t N, std::size_t... I>
CORVEXA_FLATTEN bool read_planned_row(std::span<const std::uint8_t> body, const std::tuple<F...>& fields,
                                      const std::array<std::optional<std::size_t>, N>& columns,
                                      const ShapePlan<N>& plan, std::optional<std::size_t> capture, T& rec,
                                      Last& last, std::optional<std::string_view>& text, std::index_sequence<I...>) {
    cell_wire::Cursor row(body);
    std::size_t at = 0;
    if (!skip_leading(row, at, plan.lead, capture, text)) return false;
    for (std::size_t r = 0; r < plan.run_count; ++r) {
        const std::size_t lo = plan.runs[r].first;
        const std::size_t hi = plan.runs[r].last;
        if (!((I < lo || I > hi ||
               read_expected(std::get<I>(fields), columns[I], row, at, capture, text, rec, std::get<I>(last))) &&
              ...))
            return false;
    }
    return row.done() || skip_cells(row.p, row.end, at, std::nullopt, capture, text).p;
}

// The widest row the buffered one-pass read takes; a wider one goes through the block fill.
inline constexpr std::size_t kOnePassCells = 64;

// Rows [lo, hi) of a lazily read table, each read in one pass and handed to `emit` in
// order, the captured column's texts appended to `texts`. A row is first read in its
// expected shape, the fields' cells in column order straight into the record; a row that
// is not so has its cells read into a small buffer and every field filled from there,
// which costs that row alone. False on the first row or cell that is not in the usual
// encoding or fails its reader.
template <class T, class... F, std::size_t N, class Emit>
bool fill_rows(const RowBodies& bodies, std::size_t lo, std::size_t hi, const std::tuple<F...>& fields,
               const std::array<std::optional<std::size_t>, N>& columns, const ShapePlan<N>& plan,
               std::optional<std::size_t> capture, TextRuns& texts, Emit&& emit) {
    // The run being read, kept here and handed over when it ends.
    TextRuns::Text run_text;
    std::size_t run_rows = 0;
    std::tuple<typename LastOf<F>::type...> last;
    CellRef cells[kOnePassCells];
    // A row in the server's order; not instantiated for a record whose server order is its
    // record order (the plan then never asks for it).
    const auto read_contract_first = [&](std::size_t k, T& rec, std::optional<std::string_view>& text) {
        return [&]<std::size_t... K>(std::index_sequence<K...>) {
            constexpr const auto& order = kContractFirst<F...>;
            if constexpr (((order[K] == K) && ...)) return false;
            else
                return read_expected_row(bodies[k], fields, columns, plan.lead, capture, rec, last, text,
                                         std::index_sequence<order[K]...>{});
        }(std::make_index_sequence<N>{});
    };
    for (std::size_t k = lo; k < hi; ++k) {
        if ((k - lo) % kStopCheckRows == 0) throw_if_stopped();
        // Built apart and handed on whole: a record set to its initial state in place
        // costs a string store per record.
        T rec{};
        std::optional<std::string_view> text;
        bool ok = plan.readable &&
                  (plan.record_order     ? read_expected_row(bodies[k], fields, columns, plan.lead, capture, rec, last,
                                                             text, std::make_index_sequence<N>{})
                   : plan.contract_first ? read_contract_first(k, rec, text)
                                         : read_planned_row(bodies[k], fields, columns, plan, capture, rec, last, text,
                                                            std::make_index_sequence<N>{}));
        if (!ok) {
            rec = T{};
            std::size_t count = 0;
            ok = cell_wire::read_row(bodies[k], cells, kOnePassCells, count);
            if (ok && capture) text = CellRef::text_of(*capture < count ? cells + *capture : nullptr);
            ok = ok && store_all(fields, columns, cells, count, rec, last, std::make_index_sequence<N>{});
            if (!ok) return false;
        }
        if (capture) {
            if (run_rows > 0 && TextRuns::same(run_text, text)) {
                ++run_rows;
            } else {
                texts.append(run_rows, run_text);
                run_text = text;
                run_rows = 1;
            }
        }
        emit(rec);
    }
    texts.append(run_rows, run_text);
    return true;
}

// The rows of a lazily read table written into `place` (one row each) in `parts` parts
// read at once by `helpers`, each from its own first row, with the reuse of a repeated
// cell's answer starting afresh: the same rows a pass over the whole gives. The first
// part's texts go to `texts`, the others' are appended after them in order. False when a
// part failed; `place` and `texts` are then the caller's to reset.
template <class T, class... F, std::size_t N>
bool fill_in_parts(RowHelpers& helpers, std::size_t parts, const RowBodies& bodies, const std::tuple<F...>& fields,
                   const std::array<std::optional<std::size_t>, N>& columns, const ShapePlan<N>& plan,
                   std::optional<std::size_t> capture, TextRuns& texts, std::span<T> place) {
    struct Parts {
        const RowBodies& bodies;
        const std::tuple<F...>& fields;
        const std::array<std::optional<std::size_t>, N>& columns;
        const ShapePlan<N>& plan;
        std::optional<std::size_t> capture;
        std::span<T> place;
        std::size_t parts;
        TextRuns* first_texts;
        std::array<TextRuns, kMaxRowParts> texts{};
        std::array<bool, kMaxRowParts> ok{};

        void read(std::size_t i) {
            const std::size_t n = place.size();
            const std::size_t lo = n * i / parts;
            const std::size_t hi = n * (i + 1) / parts;
            T* at = place.data() + lo;
            ok[i] = fill_rows<T>(bodies, lo, hi, fields, columns, plan, capture, i == 0 ? *first_texts : texts[i],
                                 [&at](const T& rec) { *at++ = rec; });
        }
    } read{bodies, fields, columns, plan, capture, place, parts, &texts};
    helpers.run_parts(parts, [](void* context, std::size_t i) { static_cast<Parts*>(context)->read(i); }, &read);
    for (std::size_t i = 0; i < parts; ++i)
        if (!read.ok[i]) return false;
    for (std::size_t i = 1; i < parts; ++i)
        for (const TextRuns::Run& run : read.texts[i].runs()) texts.append(run.rows, run.text);
    return true;
}

// Every row of a lazily read `table` appended to `out` in one pass (fill_rows), in parts
// at once when the thread has helpers and the rows are many and go to a place. False,
// with `out` and `table` as they were, on the first row or cell that is not in the usual
// encoding or fails its reader; the block fill then decodes the table and reports the
// error it ranks first.
template <class T, class... F, std::size_t N>
bool fill_in_one_pass(TableView& table, const std::tuple<F...>& fields,
                      const std::array<std::optional<std::size_t>, N>& columns, RowsOut<T>& out) {
    const RowBodies bodies = table.row_bytes();
    const std::size_t n = bodies.size();
    const std::optional<std::size_t> capture = table.capture_column();
    TextRuns& texts = table.capture_buffer();
    texts.clear();
    const std::size_t before = out.size();
    const ShapePlan<N> plan = plan_shape(columns, capture, std::span<const std::size_t, N>(kContractFirst<F...>));
    RowHelpers* helpers = row_helpers();
    const std::size_t parts =
        helpers ? std::min({helpers->width(), n / kRowsPerPart, kMaxRowParts}) : std::size_t{1};
    bool ok = false;
    if (const std::span<T> place = out.unwritten(n); place.size() == n) {
        // Written from the place's start and counted once at the end: counting each row as
        // it is pushed keeps the count in memory, a store and a load on every row.
        T* at = place.data();
        ok = parts > 1 ? fill_in_parts(*helpers, parts, bodies, fields, columns, plan, capture, texts, place)
                       : fill_rows<T>(bodies, 0, n, fields, columns, plan, capture, texts,
                                      [&at](const T& rec) { *at++ = rec; });
        if (ok) out.wrote(n);
    } else {
        ok = fill_rows<T>(bodies, 0, n, fields, columns, plan, capture, texts,
                          [&out](const T& rec) { out.push_back(rec); });
    }
    if (!ok) {
        out.resize(before);
        texts.clear();
        return false;
    }
    table.finish_one_pass();
    return true;
}

}  // namespace row_fill_detail

static_assert(kStopCheckRows % kFillBlockRows == 0, "the block fill looks at the stop at a block's start");

// The rows of `table` appended to `out` (RowsOut::reserve_more: an empty vector is sized
// to the table exactly). On failure `out` is as it was.
template <class T, class... F>
DecodeStatus parse_ticks_into(TableView& table, const std::tuple<F...>& fields, RowsOut<T> out) {
    constexpr std::size_t N = sizeof...(F);
    constexpr std::array<Role, N> roles{F::role...};
    const std::span<const std::string_view> headers = table.headers();
    const std::size_t n = table.rows();
    std::array<std::optional<std::size_t>, N> columns{};
    std::array<std::string_view, N> names{};
    std::apply([&](const auto&... spec) {
        std::size_t i = 0;
        ((names[i++] = spec.header), ...);
    }, fields);

    for (std::size_t i = 0; i < N; ++i) {
        if (roles[i] != Role::Required) continue;
        columns[i] = find_header(headers, names[i]);
        if (!columns[i]) {
            if (n == 0) return {};
            return std::unexpected(
                DecodeError{DecodeError::MissingRequiredHeader{std::string(names[i]), n, join_headers(headers)}});
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (roles[i] == Role::Optional || roles[i] == Role::Nullable) columns[i] = find_header(headers, names[i]);
    for (std::size_t i = 0; i < N; ++i)
        if (roles[i] == Role::Contract) columns[i] = find_exact_header(headers, names[i]);
    if (n == 0) return {};

    // Allocated once per call; each block's records are set to their initial state just
    // before the block is filled, while they are still in cache.
    const std::size_t before = out.size();
    out.reserve_more(n);
    if (table.readable_in_one_pass() && row_fill_detail::fill_in_one_pass(table, fields, columns, out)) return {};
    for (std::size_t first = 0; first < n; first += kFillBlockRows) {
        if (first % kStopCheckRows == 0) throw_if_stopped();
        const std::size_t len = std::min(kFillBlockRows, n - first);
        DecodeStatus status;
        // The caller sees needs_full_decode() and decodes the table again.
        if (!table.load(first, len)) {
            status = std::unexpected(DecodeError{DecodeError::MissingCell{0}});
        } else {
            out.resize(before + first + len);
            const auto records = out.rows().subspan(before + first);
            // Field by field, up to the first that fails.
            auto fill = [&](const auto& field, std::size_t column) {
                status = row_fill_detail::fill(field, column, table, first, records);
                return status.has_value();
            };
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((!columns[I] || fill(std::get<I>(fields), *columns[I])) && ...);
            }(std::make_index_sequence<N>{});
        }
        if (!status) {
            out.resize(before);
            return status;
        }
    }
    return {};
}

template <class T, class... F>
TickRows<T> parse_ticks(TableView& table, const std::tuple<F...>& fields) {
    TickVector<T> out;
    if (DecodeStatus status = parse_ticks_into(table, fields, RowsOut<T>(out)); !status)
        return std::unexpected(std::move(status.error()));
    return out;
}

}  // namespace corvexa::orva::decode
