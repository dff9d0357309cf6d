#include "corvexa/orva/decode/dual_type_columns.hpp"

#include <limits>
#include <string>

#include "corvexa/gen/ticks.hpp"
#include "corvexa/headers.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::orva::decode {

namespace {

using cell_detail::Case;

// A signed 32-bit decimal: optional "+" or "-", then one or more digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    const auto magnitude = text::parse_unsigned(s, negative ? kMaxMagnitude : kMaxMagnitude - 1);
    if (!magnitude) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

DecodeError invalid_date(std::string_view text) { return {DecodeError::InvalidDate{std::string(text)}}; }
DecodeError invalid_time(std::string_view text) { return {DecodeError::InvalidTime{std::string(text)}}; }

DecodeError missing_required(std::string_view header, const TableView& table) {
    return {DecodeError::MissingRequiredHeader{std::string(header), table.rows(), join_headers(table.headers())}};
}

// A reader's value with null replaced by its zero.
template <class V>
std::expected<V, DecodeError> or_zero(CellRead<V> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return r->value_or(V{});
}

}  // namespace

std::expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text) {
    if (const auto whole = parse_i32(text)) {
        if (kvbe::time::is_valid_yyyymmdd(*whole)) return *whole;
        return std::unexpected(invalid_date(text));
    }
    const auto parts = split(text, '-');
    if (parts.size() != 3) return std::unexpected(invalid_date(text));
    const auto year = parse_i32(parts[0]);
    const auto month = text::parse_unsigned(parts[1], std::numeric_limits<std::uint32_t>::max());
    const auto day = text::parse_unsigned(parts[2], std::numeric_limits<std::uint32_t>::max());
    if (!year || !month || !day ||
        !kvbe::time::is_valid_gregorian_date(*year, static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day)))
        return std::unexpected(invalid_date(text));
    return *year * 10000 + static_cast<std::int32_t>(*month) * 100 + static_cast<std::int32_t>(*day);
}

std::expected<std::int32_t, DecodeError> calendar_type_text(std::string_view text) {
    for (std::size_t code = 0; code < kvbe::kDayTypeWords.size(); ++code)
        if (text == kvbe::kDayTypeWords[code]) return static_cast<std::int32_t>(code);
    return std::unexpected(DecodeError{DecodeError::UnknownEnumVariant{"calendar.type", std::string(text)}});
}

std::expected<std::int32_t, DecodeError> read_calendar_time(const CellRef* c, std::size_t column) {
    if (!c) return std::unexpected(cell_detail::missing_cell(column));
    switch (c->kind) {
        case Case::Text: {
            const std::string_view s = c->text_view();
            const auto parts = split(s, ':');
            if (parts.size() != 3) return std::unexpected(invalid_time(s));
            const auto h = parse_i32(parts[0]), m = parse_i32(parts[1]), sec = parse_i32(parts[2]);
            if (!h || !m || !sec || *h < 0 || *h > 23 || *m < 0 || *m > 59 || *sec < 0 || *sec > 59)
                return std::unexpected(invalid_time(s));
            return (*h * 3600 + *m * 60 + *sec) * 1000;
        }
        case Case::Number: {
            const std::int64_t v = c->number;
            if (!cell_detail::fits_i32(v)) return std::unexpected(cell_detail::numeric_overflow(v));
            if (v < 0 || v > kvbe::time::MS_PER_DAY) return std::unexpected(invalid_time(std::to_string(v)));
            return static_cast<std::int32_t>(v);
        }
        case Case::Null: return 0;
        default: return std::unexpected(cell_detail::mismatch(column, "Text|Number", c->kind));
    }
}

std::expected<std::int32_t, DecodeError> decode_calendar_time(const proto::DataValueList& row,
                                                              std::optional<std::size_t> column) {
    if (!column) return 0;
    if (*column >= row.values.size()) return read_calendar_time(nullptr, *column);
    const CellRef c = CellRef::of(row.values[*column]);
    return read_calendar_time(&c, *column);
}

TickRows<kvbe::CalendarDay> parse_calendar_days_v3(TableView& table) {
    // The caller sees needs_full_decode() and decodes the table again.
    if (!table.load(0, table.rows())) return std::unexpected(DecodeError{DecodeError::MissingCell{0}});
    const auto headers = table.headers();
    const auto date = find_exact_header(headers, "date");
    const auto type = find_exact_header(headers, "type");
    if (!type) {
        if (table.rows() == 0) return {};
        return std::unexpected(missing_required("type", table));
    }
    // Servers send the times as open/close or under their column names; presence takes both.
    const auto either = [&](std::string_view wire, std::string_view column) {
        auto i = find_exact_header(headers, wire);
        return i ? i : find_exact_header(headers, column);
    };
    const auto open = either("open", "open_time");
    const auto close = either("close", "close_time");

    TickVector<kvbe::CalendarDay> days;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        kvbe::CalendarDay& day = days.emplace_back(kvbe::CalendarDay{});
        if (date) {
            auto d = or_zero(read_date(table.cell(r, *date), *date));
            if (!d) return std::unexpected(std::move(d.error()));
            day.date = *d;
        }
        const CellRef* c = table.cell(r, *type);
        if (!c) return std::unexpected(cell_detail::missing_cell(*type));
        if (c->kind != Case::Text) return std::unexpected(cell_detail::mismatch(*type, "Text", c->kind));
        auto status = calendar_type_text(c->text_view());
        if (!status) return std::unexpected(std::move(status.error()));
        day.status = *status;
        for (auto [column, field] :
             {std::pair{open, &kvbe::CalendarDay::open_time}, std::pair{close, &kvbe::CalendarDay::close_time}}) {
            if (!column) continue;
            auto t = read_calendar_time(table.cell(r, *column), *column);
            if (!t) return std::unexpected(std::move(t.error()));
            day.*field = *t;
        }
    }
    return days;
}

TickRows<kvbe::CalendarDay> parse_calendar_days_v3(const proto::DataTable& table) {
    TableView view = TableView::of(table);
    return parse_calendar_days_v3(view);
}

TickRows<kvbe::OptionContract> parse_option_contracts_v3(TableView& table) {
    // The caller sees needs_full_decode() and decodes the table again.
    if (!table.load(0, table.rows())) return std::unexpected(DecodeError{DecodeError::MissingCell{0}});
    const auto headers = table.headers();
    const auto root = find_header(headers, "root");
    if (!root) {
        if (table.rows() == 0) return {};
        return std::unexpected(missing_required("root", table));
    }
    const auto expiration = find_header(headers, "expiration");
    const auto strike = find_header(headers, "strike");
    const auto right = find_header(headers, "right");

    TickVector<kvbe::OptionContract> contracts;
    for (std::size_t r = 0; r < table.rows(); ++r) {
        kvbe::OptionContract& k = contracts.emplace_back();
        const CellRef* c = table.cell(r, *root);
        if (!c) return std::unexpected(cell_detail::missing_cell(*root));
        if (c->kind == Case::Text) k.symbol = c->text_view();
        else if (c->kind != Case::Null) return std::unexpected(cell_detail::mismatch(*root, "Text", c->kind));
        if (expiration) {
            auto v = or_zero(read_contract_expiration(table.cell(r, *expiration), *expiration));
            if (!v) return std::unexpected(std::move(v.error()));
            k.expiration = *v;
        }
        if (strike) {
            auto v = or_zero(read_price_f64(table.cell(r, *strike), *strike));
            if (!v) return std::unexpected(std::move(v.error()));
            k.strike = *v;
        }
        if (right) {
            auto v = or_zero(read_contract_right(table.cell(r, *right), *right));
            if (!v) return std::unexpected(std::move(v.error()));
            k.right = static_cast<char32_t>(static_cast<unsigned char>(*v));
        }
    }
    return contracts;
}

TickRows<kvbe::OptionContract> parse_option_contracts_v3(const proto::DataTable& table) {
    TableView view = TableView::of(table);
    return parse_option_contracts_v3(view);
}

}  // namespace corvexa::orva::decode
