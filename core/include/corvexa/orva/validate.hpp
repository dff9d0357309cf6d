#pragma once
// Checks of required request dates, done before a request does any network work.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "corvexa/orva/endpoint_args.hpp"

namespace corvexa::orva::validate {

struct IsoDate {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
    friend bool operator==(const IsoDate&, const IsoDate&) = default;
};

// The numbers of an ISO-shaped text (wire_semantics::is_iso_date); no range check.
std::optional<IsoDate> parse_iso_date_components(std::string_view text) noexcept;

// Accepts YYYY-MM-DD or 8-digit YYYYMMDD naming a Gregorian date in 1900..=2100.
// Otherwise InvalidParams quoting `field` and `value` as passed: one message for a
// text of neither shape, another for a shape whose date does not exist.
std::expected<void, EndpointError> validate_date(std::string_view value, std::string_view field);

}  // namespace corvexa::orva::validate
