#include "corvexa/flatfiles/types.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"

namespace corvexa::flatfiles {
namespace {

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct ReqRow {
    ReqType type;
    std::string_view lower;
    std::string_view accepted[2];
};

constexpr std::array<ReqRow, 6> kReqTypes{{
    {ReqType::EOD, "eod", {"EOD", ""}},
    {ReqType::QUOTE, "quote", {"QUOTE", ""}},
    {ReqType::OPEN_INTEREST, "open_interest", {"OPEN_INTEREST", "OPENINTEREST"}},
    {ReqType::OHLC, "ohlc", {"OHLC", ""}},
    {ReqType::TRADE, "trade", {"TRADE", ""}},
    {ReqType::TRADE_QUOTE, "trade_quote", {"TRADE_QUOTE", "TRADEQUOTE"}},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSecNames{{
    {"OPTION", "option"},
    {"STOCK", "stock"},
    {"INDEX", "index"},
}};

}  // namespace

std::string_view name(SecType s) noexcept { return kSecNames[static_cast<std::size_t>(s) % 3].first; }
std::string_view lower_name(SecType s) noexcept { return kSecNames[static_cast<std::size_t>(s) % 3].second; }

std::string_view lower_name(ReqType r) noexcept {
    for (const auto& row : kReqTypes)
        if (row.type == r) return row.lower;
    return "";
}

std::expected<SecType, std::string> sec_type_from_str(std::string_view text) {
    const std::string up = upper_ascii(text);
    for (std::size_t i = 0; i < kSecNames.size(); ++i)
        if (up == kSecNames[i].first) return static_cast<SecType>(i);
    return std::unexpected(fmt::format("sec_type must be OPTION, STOCK or INDEX, got {}", text::debug_quote(text)));
}

std::expected<ReqType, std::string> req_type_from_str(std::string_view text) {
    const std::string up = upper_ascii(text);
    for (const auto& row : kReqTypes)
        for (std::string_view accepted : row.accepted)
            if (!accepted.empty() && up == accepted) return row.type;
    return std::unexpected(fmt::format(
        "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got {}", text::debug_quote(text)));
}

}  // namespace corvexa::flatfiles
