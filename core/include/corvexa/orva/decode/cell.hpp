#pragma once
// The cell readers: the one place where a cell's wire encoding (a price and its type, an
// epoch-millisecond timestamp, a YYYYMMDD number, a date text, an option right) becomes
// a record field value. Each reader takes a row and a column index and gives a value,
// null (the cell was Null), or a DecodeError.
//
// Readers run once per cell: they are inline, allocate nothing and log nothing on the
// success path; only an error allocates the texts it carries. A kind the reader does not
// accept, or an unset cell, is TypeMismatch with the reader's expected-kinds text and the
// cell's kind word ("Text", "Number", "Price", "Timestamp", "Null", "Unset"); the column
// loops turn it into ColumnTypeMismatch.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "corvexa/kvbe/price.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/orva/decode/dual_type_columns.hpp"
#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/util/inlining.hpp"

namespace corvexa::orva::decode {

// A reader's answer: a value, null (std::nullopt), or the error.
//
// Each reader comes in two forms: read_X over one cell of a TableView (null when the row
// has no cell at the column), used by the decoders, and row_X over a DataValueList.
template <class V>
using CellRead = std::expected<std::optional<V>, DecodeError>;

// Instants at or after 2101-01-01T00:00:00Z (and every negative epoch, read unsigned)
// are outside the Eastern conversion window.
inline constexpr std::uint64_t TIMESTAMP_LIMIT_MS = 4'133'980'800'000ull;

namespace cell_detail {

using Case = proto::DataValue::Case;

std::string_view kind_word(Case c) noexcept;

// Error builders, out of line so the readers stay small.
[[gnu::cold, gnu::noinline]] DecodeError missing_cell(std::size_t column);
[[gnu::cold, gnu::noinline]] DecodeError mismatch(std::size_t column, std::string_view expected, Case observed);
[[gnu::cold, gnu::noinline]] DecodeError invalid_price_type(std::int32_t type);
[[gnu::cold, gnu::noinline]] DecodeError numeric_overflow(std::int64_t value);
[[gnu::cold, gnu::noinline]] DecodeError timestamp_out_of_range(std::uint64_t epoch_ms);
[[gnu::cold, gnu::noinline]] DecodeError invalid_date_number(std::int64_t value);
[[gnu::cold, gnu::noinline]] DecodeError i64_price_overflow(std::size_t column);
[[gnu::cold, gnu::noinline]] DecodeError unknown_right(std::string_view raw);
[[gnu::cold, gnu::noinline]] DecodeError unknown_right_number(std::int64_t value);

inline std::uint64_t epoch_of(const CellRef& c) noexcept { return static_cast<std::uint64_t>(c.number); }

inline bool fits_i32(std::int64_t v) noexcept {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

inline bool price_type_valid(std::int32_t type) noexcept {
    return static_cast<std::uint32_t>(type) <= kvbe::MAX_PRICE_TYPE;
}

// The value steps of the readers' usual cases, each false where its reader fails.
CORVEXA_ALWAYS_INLINE inline bool i32_of(std::int64_t v, std::int32_t& out) noexcept {
    if (!fits_i32(v)) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}
// The YYYYMMDD check of a date number.
CORVEXA_ALWAYS_INLINE inline bool date_of(std::int64_t v, std::int32_t& out) noexcept {
    return i32_of(v, out) && kvbe::time::is_valid_yyyymmdd(out);
}
// A price scaled by its type (above 19 refused).
CORVEXA_ALWAYS_INLINE inline bool price_f64_of(const CellRef& c, double& out) noexcept {
    const std::int32_t type = c.price_type();
    if (!price_type_valid(type)) return false;
    out = kvbe::Price{c.price_value(), static_cast<std::uint8_t>(type)}.to_f64();
    return true;
}
// "C"/"CALL" give 'C', "P"/"PUT" give 'P' (exact, case-sensitive).
CORVEXA_ALWAYS_INLINE inline bool right_of(std::string_view s, char& out) noexcept {
    if (s == "C" || s == "CALL") out = 'C';
    else if (s == "P" || s == "PUT") out = 'P';
    else return false;
    return true;
}

CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> date_number(std::int64_t v) {
    if (std::int32_t d; date_of(v, d)) return d;
    return std::unexpected(invalid_date_number(v));
}

CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> number_i32(std::int64_t v) {
    if (std::int32_t n; i32_of(v, n)) return n;
    return std::unexpected(numeric_overflow(v));
}

CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> eastern_ms_of_day(std::uint64_t t) {
    if (t >= TIMESTAMP_LIMIT_MS) return std::unexpected(timestamp_out_of_range(t));
    return kvbe::time::timestamp_to_ms_of_day(t);
}

CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> eastern_date(std::uint64_t t) {
    if (t >= TIMESTAMP_LIMIT_MS) return std::unexpected(timestamp_out_of_range(t));
    return kvbe::time::timestamp_to_date(t);
}

}  // namespace cell_detail

// Price (scaled by its type, type above 19 refused) or Number (as a double).
CORVEXA_ALWAYS_INLINE inline CellRead<double> read_price_f64(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Price: {
            if (double v; price_f64_of(*c, v)) [[likely]] return v;
            return std::unexpected(invalid_price_type(c->price_type()));
        }
        case Case::Number: return static_cast<double>(c->number);
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Price|Number", c->kind));
    }
}

// Number (must fit 32 bits) or Timestamp (Eastern milliseconds of day).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> read_number(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return number_i32(c->number);
        case Case::Timestamp: return eastern_ms_of_day(epoch_of(*c));
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Timestamp", c->kind));
    }
}

// Number, or Price scaled to an integer (truncated toward zero; a zero value is 0
// whatever its type).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int64_t> read_number_i64(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return c->number;
        case Case::Price: {
            const proto::Price p{c->price_value(), c->price_type()};
            if (p.value == 0) return std::int64_t{0};
            if (!price_type_valid(p.type)) return std::unexpected(invalid_price_type(p.type));
            static constexpr std::int64_t kPow10[11] = {1,      10,      100,      1000,      10000,     100000,
                                                       1000000, 10000000, 100000000, 1000000000, 10000000000};
            if (p.type <= 10) return std::int64_t{p.value} / kPow10[10 - p.type];
            std::int64_t out = 0;
            if (__builtin_mul_overflow(std::int64_t{p.value}, static_cast<std::int64_t>(kvbe::POW10_F64[p.type - 10]), &out))
                return std::unexpected(i64_price_overflow(column));
            return out;
        }
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Price", c->kind));
    }
}

// Number (checked YYYYMMDD), Timestamp (Eastern date) or Text (a date text).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> read_date(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return date_number(c->number);
        case Case::Timestamp: return eastern_date(epoch_of(*c));
        case Case::Text: {
            auto d = parse_iso_date(c->text_view());
            if (!d) return std::unexpected(std::move(d.error()));
            return *d;
        }
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Timestamp|Text", c->kind));
    }
}

// Number (checked YYYYMMDD) or Text (a date text).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> read_contract_expiration(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return date_number(c->number);
        case Case::Text: {
            auto d = parse_iso_date(c->text_view());
            if (!d) return std::unexpected(std::move(d.error()));
            return *d;
        }
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Text", c->kind));
    }
}

// "C"/"CALL"/67 give 'C', "P"/"PUT"/80 give 'P' (exact, case-sensitive).
CORVEXA_ALWAYS_INLINE inline CellRead<char> read_contract_right(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Text: {
            if (char r; right_of(c->text_view(), r)) return r;
            return std::unexpected(unknown_right(c->text_view()));
        }
        case Case::Number: {
            const std::int64_t v = c->number;
            if (v == 'C') return 'C';
            if (v == 'P') return 'P';
            return std::unexpected(unknown_right_number(v));
        }
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Text", c->kind));
    }
}

// End-of-day integer: Number (must fit 32 bits), a Price's raw value (unscaled, type
// unchecked) or Timestamp (Eastern milliseconds of day).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> read_eod_number(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return number_i32(c->number);
        case Case::Price: return c->price_value();
        case Case::Timestamp: return eastern_ms_of_day(epoch_of(*c));
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Price|Timestamp", c->kind));
    }
}

// End-of-day 64-bit integer: Number, a Price's raw value widened, or Timestamp
// (Eastern milliseconds of day).
CORVEXA_ALWAYS_INLINE inline CellRead<std::int64_t> read_eod_number_i64(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return c->number;
        case Case::Price: return std::int64_t{c->price_value()};
        case Case::Timestamp: {
            auto ms = eastern_ms_of_day(epoch_of(*c));
            if (!ms) return std::unexpected(std::move(ms.error()));
            return std::int64_t{**ms};
        }
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Price|Timestamp", c->kind));
    }
}

// End-of-day date: Number or a Price's raw value (checked YYYYMMDD), or Timestamp
// (Eastern date). No date text.
CORVEXA_ALWAYS_INLINE inline CellRead<std::int32_t> read_eod_date(const CellRef* c, std::size_t column) {
    using namespace cell_detail;
    if (!c) [[unlikely]] return std::unexpected(missing_cell(column));
    switch (c->kind) {
        case Case::Number: return date_number(c->number);
        case Case::Price: return date_number(c->price_value());
        case Case::Timestamp: return eastern_date(epoch_of(*c));
        case Case::Null: return std::nullopt;
        default: return std::unexpected(mismatch(column, "Number|Price|Timestamp", c->kind));
    }
}

// A reader's usual case on its own: `kind`, the case almost every cell of its columns
// comes in, and read(), that case's value, or false where the reader gives an error. A
// decoder that already knows a cell's case takes the reader's answer from read() without
// building the general result. Every reader a tick decoder uses needs one.
template <auto Reader>
struct UsualCase;

namespace cell_detail {
template <CellRef::Case K, class V, bool (*Read)(const CellRef&, V&) noexcept>
struct UsualCaseOf {
    static constexpr CellRef::Case kind = K;
    CORVEXA_ALWAYS_INLINE static bool read(const CellRef& c, V& out) noexcept { return Read(c, out); }
};
CORVEXA_ALWAYS_INLINE inline bool i32_cell(const CellRef& c, std::int32_t& out) noexcept { return i32_of(c.number, out); }
CORVEXA_ALWAYS_INLINE inline bool i64_cell(const CellRef& c, std::int64_t& out) noexcept {
    out = c.number;
    return true;
}
CORVEXA_ALWAYS_INLINE inline bool date_cell(const CellRef& c, std::int32_t& out) noexcept { return date_of(c.number, out); }
CORVEXA_ALWAYS_INLINE inline bool right_cell(const CellRef& c, char& out) noexcept { return right_of(c.text_view(), out); }
}  // namespace cell_detail

template <>
struct UsualCase<&read_price_f64> : cell_detail::UsualCaseOf<CellRef::Case::Price, double, &cell_detail::price_f64_of> {};
template <>
struct UsualCase<&read_number> : cell_detail::UsualCaseOf<CellRef::Case::Number, std::int32_t, &cell_detail::i32_cell> {};
template <>
struct UsualCase<&read_eod_number> : UsualCase<&read_number> {};
template <>
struct UsualCase<&read_number_i64> : cell_detail::UsualCaseOf<CellRef::Case::Number, std::int64_t, &cell_detail::i64_cell> {};
template <>
struct UsualCase<&read_eod_number_i64> : UsualCase<&read_number_i64> {};
template <>
struct UsualCase<&read_date> : cell_detail::UsualCaseOf<CellRef::Case::Number, std::int32_t, &cell_detail::date_cell> {};
template <>
struct UsualCase<&read_contract_expiration> : UsualCase<&read_date> {};
template <>
struct UsualCase<&read_eod_date> : UsualCase<&read_date> {};
template <>
struct UsualCase<&read_contract_right> : cell_detail::UsualCaseOf<CellRef::Case::Text, char, &cell_detail::right_cell> {};

// The same readers over one row of a DataTable.
#define CORVEXA_ROW_READER(name, V)                                                                     \
    inline CellRead<V> row_##name(const proto::DataValueList& row, std::size_t column) {               \
        if (column >= row.values.size()) return read_##name(nullptr, column);                            \
        const CellRef c = CellRef::of(row.values[column]);                                              \
        return read_##name(&c, column);                                                                 \
    }
CORVEXA_ROW_READER(price_f64, double)
CORVEXA_ROW_READER(number, std::int32_t)
CORVEXA_ROW_READER(number_i64, std::int64_t)
CORVEXA_ROW_READER(date, std::int32_t)
CORVEXA_ROW_READER(contract_expiration, std::int32_t)
CORVEXA_ROW_READER(contract_right, char)
CORVEXA_ROW_READER(eod_number, std::int32_t)
CORVEXA_ROW_READER(eod_number_i64, std::int64_t)
CORVEXA_ROW_READER(eod_date, std::int32_t)
#undef CORVEXA_ROW_READER

}  // namespace corvexa::orva::decode
