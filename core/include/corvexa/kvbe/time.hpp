#pragma once
// Eastern dates and times of day against UTC epoch milliseconds, with a table-free
// model of the US Eastern daylight-saving rules (no time-zone database needed).
//
// Everything here is pure integer arithmetic and constexpr: the decoders call it once
// per timestamp cell, and inlining lets the offset lookup be shared between the date
// and the time of day of one cell.
//
// Dates are YYYYMMDD integers; a valid date has a year 1900..=2100, a month 1..=12 and a
// day within the month under the Gregorian leap rule. `ms_of_day` is 0..=86'399'999
// milliseconds since Eastern midnight.
#include <cstdint>
#include <limits>
#include <optional>

#include "corvexa/util/inlining.hpp"

namespace corvexa::kvbe::time {

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
inline constexpr std::int64_t MS_PER_HOUR = 3'600'000;
// Offsets added to a UTC instant to get Eastern wall-clock time.
inline constexpr std::int64_t EST_OFFSET_MS = -5 * MS_PER_HOUR;
inline constexpr std::int64_t EDT_OFFSET_MS = -4 * MS_PER_HOUR;
// Daylight time is modelled from 1900-01-01T00:00Z inclusive to 2101-01-01T00:00Z
// exclusive; every instant outside is standard time.
inline constexpr std::int64_t DST_SPAN_BEGIN_MS = -2'208'988'800'000;
inline constexpr std::int64_t DST_SPAN_END_MS = 4'133'980'800'000;

namespace detail {

struct CivilDate {
    std::int64_t year;
    std::uint32_t month;  // 1..=12
    std::uint32_t day;    // 1..=31
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr bool is_leap_year(std::int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) noexcept {
    constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Inverse of civil_to_epoch_days (below), for day counts within ±2^62.
constexpr CivilDate civil_from_epoch_days(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 = Sunday; 1970-01-01 (day 0) was a Thursday.
constexpr std::int64_t weekday(std::int64_t days) noexcept { return days - 7 * floor_div(days + 4, 7) + 4; }

}  // namespace detail

// Days since 1970-01-01 of a proleptic Gregorian date (400-year eras). No validation:
// any year and month/day values give a day count without overflow or UB.
constexpr std::int64_t civil_to_epoch_days(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept {
    const std::int64_t y = std::int64_t{year} - (month <= 2 ? 1 : 0);
    const std::int64_t era = detail::floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? std::int64_t{month} - 3 : std::int64_t{month} + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + std::int64_t{day} - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Year 1900..=2100, month 1..=12, day 1..=length of the month.
constexpr bool is_valid_gregorian_date(std::int32_t year, std::uint32_t month, std::uint32_t day) noexcept {
    return year >= 1900 && year <= 2100 && month >= 1 && month <= 12 && day >= 1 &&
           day <= detail::days_in_month(year, month);
}

CORVEXA_ALWAYS_INLINE constexpr bool is_valid_yyyymmdd(std::int32_t date) noexcept {
    if (date <= 0) return false;
    return is_valid_gregorian_date(date / 10000, static_cast<std::uint32_t>(date / 100 % 100),
                                   static_cast<std::uint32_t>(date % 100));
}

// The Eastern offset in force at a UTC instant: EDT_OFFSET_MS inside the year's
// daylight-time period, EST_OFFSET_MS otherwise (and everywhere outside the span).
// Periods start at 02:00 standard time (07:00Z) and end at 02:00 daylight time (06:00Z):
//   2007..=2100  second Sunday of March .. first Sunday of November
//   1987..=2006  first Sunday of April  .. last Sunday of October
//   1976..=1986  last Sunday of April   .. last Sunday of October
//   1975         23 February            .. last Sunday of October
//   1974         6 January              .. last Sunday of October
//   1900..=1973  last Sunday of April   .. last Sunday of October
constexpr std::int64_t eastern_offset_ms_at(std::int64_t t) noexcept {
    if (t < DST_SPAN_BEGIN_MS || t >= DST_SPAN_END_MS) return EST_OFFSET_MS;
    const auto year = static_cast<std::int32_t>(detail::civil_from_epoch_days(detail::floor_div(t, MS_PER_DAY)).year);

    auto first_sunday_from = [](std::int64_t d) { return d + (7 - detail::weekday(d)) % 7; };
    auto last_sunday_until = [](std::int64_t d) { return d - detail::weekday(d); };

    const std::int64_t end_day = year >= 2007 ? first_sunday_from(civil_to_epoch_days(year, 11, 1))
                                              : last_sunday_until(civil_to_epoch_days(year, 10, 31));
    std::int64_t start_day;
    if (year >= 2007) start_day = first_sunday_from(civil_to_epoch_days(year, 3, 1)) + 7;
    else if (year >= 1987) start_day = first_sunday_from(civil_to_epoch_days(year, 4, 1));
    else if (year == 1975) start_day = civil_to_epoch_days(1975, 2, 23);
    else if (year == 1974) start_day = civil_to_epoch_days(1974, 1, 6);
    else start_day = last_sunday_until(civil_to_epoch_days(year, 4, 30));

    const std::int64_t start = start_day * MS_PER_DAY + 7 * MS_PER_HOUR;
    const std::int64_t end = end_day * MS_PER_DAY + 6 * MS_PER_HOUR;
    return start <= t && t < end ? EDT_OFFSET_MS : EST_OFFSET_MS;
}

namespace detail {

// Eastern wall-clock milliseconds of an instant, read as if UTC. The sum wraps on
// unsigned 64-bit values; callers refuse instants at or past the span end beforehand.
constexpr std::int64_t eastern_local_ms(std::uint64_t t) noexcept {
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::int64_t offset = eastern_offset_ms_at(static_cast<std::int64_t>(t < kMaxSigned ? t : kMaxSigned));
    return static_cast<std::int64_t>(t + static_cast<std::uint64_t>(offset));
}

}  // namespace detail

// Eastern date (YYYYMMDD) of a UTC instant.
constexpr std::int32_t timestamp_to_date(std::uint64_t t) noexcept {
    const detail::CivilDate c = detail::civil_from_epoch_days(detail::floor_div(detail::eastern_local_ms(t), MS_PER_DAY));
    // Only far outside the span does the year leave 32 bits; the result then wraps.
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(c.year) * 10000u + c.month * 100u + c.day);
}

// Eastern ms_of_day (0..=86'399'999) of a UTC instant.
constexpr std::int32_t timestamp_to_ms_of_day(std::uint64_t t) noexcept {
    const std::int64_t local = detail::eastern_local_ms(t);
    return static_cast<std::int32_t>(local - detail::floor_div(local, MS_PER_DAY) * MS_PER_DAY);
}

// UTC instant of an Eastern wall-clock date and time of day; none when the date is
// invalid or ms_of_day (read as unsigned) is not below one day. A time in the hour
// skipped in spring is read as standard time (02:30 is 07:30Z, the same instant as
// 03:30 daylight time); a time in the hour repeated in autumn gives the later,
// standard-time instant.
constexpr std::optional<std::int64_t> date_ms_to_epoch_ms(std::int32_t date, std::int32_t ms_of_day) noexcept {
    if (!is_valid_yyyymmdd(date) || static_cast<std::uint32_t>(ms_of_day) >= MS_PER_DAY) return std::nullopt;
    const std::int64_t naive =
        civil_to_epoch_days(date / 10000, static_cast<std::uint32_t>(date / 100 % 100),
                            static_cast<std::uint32_t>(date % 100)) * MS_PER_DAY + ms_of_day;
    const std::int64_t first = eastern_offset_ms_at(naive - EST_OFFSET_MS);
    const std::int64_t second = eastern_offset_ms_at(naive - first);
    return naive - second;
}

}  // namespace corvexa::kvbe::time
