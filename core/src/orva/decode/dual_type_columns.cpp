#include "corvexa/orva/decode/dual_type_columns.hpp"

#include <limits>
#include <string>

#include "corvexa/kvbe/time.hpp"
#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/headers.hpp"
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

DecodeError missing_required(std::string_view header, const proto::DataTable& table) {
    return {DecodeError::MissingRequiredHeader{std::string(header), table.data_table.size(),
                                               join_headers(table.headers)}};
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
    static constexpr std::string_view kTypes[] = {"open", "early_close", "full_close", "weekend"};
    for (std::int32_t code = 0; code < 4; ++code)
        if (text == kTypes[code]) return code;
    return std::unexpected(DecodeError{DecodeError::UnknownEnumVariant{"calendar.type", std::string(text)}});
}

std::expected<std::int32_t, DecodeError> decode_calendar_time(const proto::DataValueList& row,
                                                              std::optional<std::size_t> column) {
    if (!column) return 0;
    const proto::DataValue* c = cell_detail::cell_at(row, *column);
    if (!c) return std::unexpected(cell_detail::missing_cell(*column));
    switch (c->which()) {
        case Case::Text: {
            const std::string& s = cell_detail::as<std::string>(*c);
            const auto parts = split(s, ':');
            if (parts.size() != 3) return std::unexpected(invalid_time(s));
            const auto h = parse_i32(parts[0]), m = parse_i32(parts[1]), sec = parse_i32(parts[2]);
            if (!h || !m || !sec || *h < 0 || *h > 23 || *m < 0 || *m > 59 || *sec < 0 || *sec > 59)
                return std::unexpected(invalid_time(s));
            return (*h * 3600 + *m * 60 + *sec) * 1000;
        }
        case Case::Number: {
            const std::int64_t v = cell_detail::as<std::int64_t>(*c);
            if (!cell_detail::fits_i32(v)) return std::unexpected(cell_detail::numeric_overflow(v));
            if (v < 0 || v > kvbe::time::MS_PER_DAY) return std::unexpected(invalid_time(std::to_string(v)));
            return static_cast<std::int32_t>(v);
        }
        case Case::Null: return 0;
        default: return std::unexpected(cell_detail::mismatch(*column, "Text|Number", c->which()));
    }
}

std::expected<std::vector<kvbe::CalendarDay>, DecodeError> parse_calendar_days_v3(const proto::DataTable& table) {
    const std::span<const std::string> headers(table.headers);
    const auto date = find_exact_header(headers, "date");
    const auto type = find_exact_header(headers, "type");
    if (!type) {
        if (table.data_table.empty()) return {};
        return std::unexpected(missing_required("type", table));
    }
    const auto open = find_exact_header(headers, "open");
    const auto close = find_exact_header(headers, "close");

    std::vector<kvbe::CalendarDay> days;
    for (const auto& row : table.data_table) {
        kvbe::CalendarDay& day = days.emplace_back();
        if (date) {
            auto d = or_zero(row_date(row, *date));
            if (!d) return std::unexpected(std::move(d.error()));
            day.date = *d;
        }
        const proto::DataValue* c = cell_detail::cell_at(row, *type);
        if (!c) return std::unexpected(cell_detail::missing_cell(*type));
        if (c->which() != Case::Text) return std::unexpected(cell_detail::mismatch(*type, "Text", c->which()));
        auto status = calendar_type_text(cell_detail::as<std::string>(*c));
        if (!status) return std::unexpected(std::move(status.error()));
        day.status = *status;
        auto open_time = decode_calendar_time(row, open);
        if (!open_time) return std::unexpected(std::move(open_time.error()));
        day.open_time = *open_time;
        auto close_time = decode_calendar_time(row, close);
        if (!close_time) return std::unexpected(std::move(close_time.error()));
        day.close_time = *close_time;
    }
    return days;
}

std::expected<std::vector<kvbe::OptionContract>, DecodeError> parse_option_contracts_v3(const proto::DataTable& table) {
    const std::span<const std::string> headers(table.headers);
    const auto root = find_header(headers, "root");
    if (!root) {
        if (table.data_table.empty()) return {};
        return std::unexpected(missing_required("root", table));
    }
    const auto expiration = find_header(headers, "expiration");
    const auto strike = find_header(headers, "strike");
    const auto right = find_header(headers, "right");

    std::vector<kvbe::OptionContract> contracts;
    for (const auto& row : table.data_table) {
        kvbe::OptionContract& k = contracts.emplace_back();
        const proto::DataValue* c = cell_detail::cell_at(row, *root);
        if (!c) return std::unexpected(cell_detail::missing_cell(*root));
        if (c->which() == Case::Text) k.symbol = cell_detail::as<std::string>(*c);
        else if (c->which() != Case::Null) return std::unexpected(cell_detail::mismatch(*root, "Text", c->which()));
        if (expiration) {
            auto v = or_zero(row_contract_expiration(row, *expiration));
            if (!v) return std::unexpected(std::move(v.error()));
            k.expiration = *v;
        }
        if (strike) {
            auto v = or_zero(row_price_f64(row, *strike));
            if (!v) return std::unexpected(std::move(v.error()));
            k.strike = *v;
        }
        if (right) {
            auto v = or_zero(row_contract_right(row, *right));
            if (!v) return std::unexpected(std::move(v.error()));
            k.right = static_cast<char32_t>(static_cast<unsigned char>(*v));
        }
    }
    return contracts;
}

}  // namespace corvexa::orva::decode
