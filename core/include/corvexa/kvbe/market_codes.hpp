#pragma once
// What the numeric codes carried by tick rows mean: trade conditions, quote conditions,
// exchanges and calendar-day statuses. Each table is indexed by the code itself; a code
// outside a table (negative codes included) gets the fallback of its lookup: "UNKNOWN"
// for names and symbols, "" for descriptions, false for flags. The tables are constant,
// so every lookup is constant-time and callable from any thread.
#include <cstdint>
#include <string_view>

namespace corvexa::kvbe::codes {

std::string_view condition_name(std::int32_t code) noexcept;
std::string_view condition_description(std::int32_t code) noexcept;  // may be "" inside the table
bool is_cancel(std::int32_t code) noexcept;  // the trade cancels an earlier report
bool updates_volume(std::int32_t code) noexcept;  // the trade counts toward volume

std::string_view quote_condition_name(std::int32_t code) noexcept;
std::string_view quote_condition_description(std::int32_t code) noexcept;
bool is_firm(std::int32_t code) noexcept;
bool is_halted(std::int32_t code) noexcept;

std::string_view exchange_name(std::int32_t code) noexcept;
std::string_view exchange_symbol(std::int32_t code) noexcept;

// The `status` words of calendar-day rows: "open", "early_close", "full_close", "weekend".
std::string_view calendar_status_name(std::int32_t code) noexcept;

}  // namespace corvexa::kvbe::codes
