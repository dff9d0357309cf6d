#pragma once
// The flat-file service's vocabulary: which securities and which kind of day file.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvexa::flatfiles {

// Numbered as the flat-file service numbers them (not as the streaming SecType).
enum class SecType : std::uint8_t { OPTION = 0, STOCK = 1, INDEX = 2 };

// The values are the service's request codes, sent in decimal.
enum class ReqType : std::uint8_t {
    EOD = 1,
    QUOTE = 101,
    OPEN_INTEREST = 103,
    OHLC = 104,
    TRADE = 201,
    TRADE_QUOTE = 207,
};

std::string_view name(SecType s) noexcept;        // "OPTION", "STOCK", "INDEX"
std::string_view lower_name(SecType s) noexcept;  // "option", "stock", "index"
std::string_view lower_name(ReqType r) noexcept;  // "eod", ..., "trade_quote"
inline int req_code(ReqType r) noexcept { return static_cast<int>(r); }

// Case-insensitive over ASCII letters, no trimming. The error text quotes the input as given.
std::expected<SecType, std::string> sec_type_from_str(std::string_view text);
std::expected<ReqType, std::string> req_type_from_str(std::string_view text);

}  // namespace corvexa::flatfiles
