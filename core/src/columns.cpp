#include "corvexa/columns.hpp"

#include <algorithm>

#include "corvexa/headers.hpp"

namespace corvexa {

bool ColumnPresence::contains(std::string_view name) const noexcept {
    return std::ranges::any_of(columns, [&](const std::string& c) { return c == name; });
}

ColumnPresence ColumnPresence::with_symbols(std::vector<std::string> symbols) && {
    row_symbols = std::move(symbols);
    return std::move(*this);
}

namespace {

std::optional<std::size_t> exact_index(std::span<const std::string> headers, std::string_view name) {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (headers[i] == name) return i;
    return std::nullopt;
}

bool has_header(std::span<const std::string> headers, std::string_view name) {
    return exact_index(headers, name).has_value();
}

}  // namespace

ColumnPresence present_columns_from(std::span<const std::string> headers, std::span<const BaseEntry> table,
                                    bool option_capable) {
    std::vector<bool> used(headers.size(), false);
    std::vector<bool> filled(table.size(), false);
    auto is_date = [](const BaseEntry& e) { return e.column == "date"; };

    // Exact pass: a header already claimed by an earlier entry stays with it.
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (is_date(table[k])) continue;
        if (auto i = exact_index(headers, table[k].header); i && !used[*i]) {
            used[*i] = true;
            filled[k] = true;
        }
    }
    // Alias pass, for entries whose own header is not in the response at all.
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (is_date(table[k]) || filled[k] || has_header(headers, table[k].header)) continue;
        if (auto i = find_header(headers, table[k].header); i && !used[*i]) {
            used[*i] = true;
            filled[k] = true;
        }
    }
    // Date pass: a timestamp header may feed both a time-of-day column and the date.
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (!is_date(table[k])) continue;
        if (auto i = find_header(headers, table[k].header)) {
            used[*i] = true;
            filled[k] = true;
        }
    }

    ColumnPresence p;
    for (std::size_t k = 0; k < table.size(); ++k)
        if (filled[k]) p.columns.emplace_back(table[k].column);
    if (option_capable && !headers.empty()) {
        for (std::string_view c : {"expiration", "strike", "right"})
            if (has_header(headers, c)) p.columns.emplace_back(c);
    }
    return p;
}

ColumnPresence present_calendar_day_columns(std::span<const std::string> headers) {
    ColumnPresence p;
    p.columns.reserve(5);
    auto either = [&](std::string_view wire, std::string_view column) {
        if (has_header(headers, wire) || has_header(headers, column)) p.columns.emplace_back(column);
    };
    if (has_header(headers, "date")) p.columns.emplace_back("date");
    either("open", "open_time");
    either("close", "close_time");
    either("type", "status");
    return p;
}

}  // namespace corvexa
