#pragma once
// Answers whose columns come in more than one cell kind: calendar days (a date as Number,
// Timestamp or Text; a time of day as Text or Number) and option contracts, plus the
// date-text parser the cell readers share.
//
// Unlike the generated tick decoders, these walk the table row by row and report a bad
// cell as TypeMismatch with the column index only (no header, no row). Both return every
// row's record in order, or the first error and no rows. A missing required column fails
// only a table that has rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "corvexa/gen/ticks.hpp"
#include "corvexa/orva/decode/error.hpp"
#include "corvexa/orva/decode/row_decoder.hpp"
#include "corvexa/orva/decode/table_view.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace corvexa::orva::decode {

// A date text: a whole signed 32-bit decimal checked as YYYYMMDD ("20240229",
// "+20240229"), else exactly three '-'-separated parts YEAR-MONTH-DAY without width
// rules ("2024-1-5"). Anything else is InvalidDate carrying the whole text.
std::expected<std::int32_t, DecodeError> parse_iso_date(std::string_view text);

// The day-type vocabulary: "open" 0, "early_close" 1, "full_close" 2, "weekend" 3
// (exact); anything else is UnknownEnumVariant on field "calendar.type".
std::expected<std::int32_t, DecodeError> calendar_type_text(std::string_view text);

// An open or close time as milliseconds since midnight: Text "H:M:S" or a Number
// 0..=86'400'000; Null and an absent column (`column` empty) give 0.
std::expected<std::int32_t, DecodeError> decode_calendar_time(const proto::DataValueList& row,
                                                              std::optional<std::size_t> column);

// The same over one cell of a TableView (null: the row is too short).
std::expected<std::int32_t, DecodeError> read_calendar_time(const CellRef* cell, std::size_t column);

// Headers matched exactly: "date", "type" (required), "open" or else "open_time", "close"
// or else "close_time".
TickRows<kvbe::CalendarDay> parse_calendar_days_v3(TableView& table);
TickRows<kvbe::CalendarDay> parse_calendar_days_v3(const proto::DataTable& table);

// Headers through the alias lookup: "root" (required; "symbol" serves), "expiration",
// "strike", "right".
TickRows<kvbe::OptionContract> parse_option_contracts_v3(TableView& table);
TickRows<kvbe::OptionContract> parse_option_contracts_v3(const proto::DataTable& table);

}  // namespace corvexa::orva::decode
