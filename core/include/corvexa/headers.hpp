#pragma once
// Matching a wire header name to a record field: the exact name first, then the
// one-way aliases below. The only place where header aliases live.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvexa {

// Target of the lookup's diagnostic event.
inline constexpr std::string_view HEADERS_LOG_TARGET = "corvexa::orva::decode::headers";

// (canonical name, alias), tried in this order. One way only: looking up an alias
// never finds its canonical column.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> HEADER_ALIASES{{
    {"ms_of_day", "timestamp"},
    {"ms_of_day", "trade_timestamp"},
    {"quote_ms_of_day", "quote_timestamp"},
    {"created", "timestamp"},
    {"last_trade", "timestamp2"},
    {"date", "timestamp"},
    {"date", "created"},
    {"date", "trade_timestamp"},
    {"root", "symbol"},
    {"implied_volatility", "implied_vol"},
    {"bid_implied_volatility", "bid_implied_vol"},
    {"ask_implied_volatility", "ask_implied_vol"},
    {"underlying_ms_of_day", "underlying_timestamp"},
}};

// Index of the first header equal to `name` (byte for byte); else, for each alias row of
// `name` in table order, of the first header equal to that alias; else none, after a
// trace event naming the header. Never fails; no caching.
// Each function takes the names owned (a DataTable's) or borrowed (a TableView's).
std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name);
std::optional<std::size_t> find_header(std::span<const std::string_view> headers, std::string_view name);

// Index of the first header equal to `name`, with no alias and no event.
std::optional<std::size_t> find_exact_header(std::span<const std::string> headers, std::string_view name) noexcept;
std::optional<std::size_t> find_exact_header(std::span<const std::string_view> headers, std::string_view name) noexcept;

// The header names joined with "," and nothing else ("" for none).
std::string join_headers(std::span<const std::string> headers);
std::string join_headers(std::span<const std::string_view> headers);

}  // namespace corvexa
