#include "corvexa/orva/validate.hpp"

#include <fmt/format.h>

#include "corvexa/kvbe/time.hpp"
#include "corvexa/orva/wire_semantics.hpp"

namespace corvexa::orva::validate {

namespace {

std::uint32_t digits(std::string_view s) noexcept {
    std::uint32_t n = 0;
    for (char c : s) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n;
}

bool all_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr std::string_view kGregorianRule =
    "valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap rule)";

}  // namespace

std::optional<IsoDate> parse_iso_date_components(std::string_view text) noexcept {
    if (!wire_semantics::is_iso_date(text)) return std::nullopt;
    return IsoDate{static_cast<std::int32_t>(digits(text.substr(0, 4))), digits(text.substr(5, 2)),
                   digits(text.substr(8, 2))};
}

std::expected<void, EndpointError> validate_date(std::string_view value, std::string_view field) {
    bool valid;
    if (auto iso = parse_iso_date_components(value)) {
        valid = kvbe::time::is_valid_gregorian_date(iso->year, iso->month, iso->day);
    } else if (value.size() == 8 && all_digits(value)) {
        const std::uint32_t n = digits(value);
        valid = kvbe::time::is_valid_gregorian_date(static_cast<std::int32_t>(n / 10000), n / 100 % 100, n % 100);
    } else {
        return std::unexpected(EndpointError{EndpointError::InvalidParams{
            fmt::format("'{}' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '{}'", field, value)}});
    }
    if (valid) return {};
    return std::unexpected(
        EndpointError{EndpointError::InvalidParams{fmt::format("'{}' is not a {}, got: '{}'", field, kGregorianRule, value)}});
}

}  // namespace corvexa::orva::validate
