#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvexa::orva::decode {

// (requested name, alternative header), tried in this order.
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

// Index of the first header equal to `name`; else of the first header equal to an
// alias of `name` (aliases in table order, first alias that matches wins); else none,
// after a debug event. Never fails.
std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name);

}  // namespace corvexa::orva::decode
