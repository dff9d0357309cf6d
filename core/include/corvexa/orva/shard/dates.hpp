#pragma once
// YYYYMMDD calendar dates as day numbers, and the cutting of a long date range into
// pieces of at most 365 days.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvexa::orva::shard {

struct ChunkError {
    struct InvalidDate { std::string input, detail; };
    struct EndBeforeStart { std::string start, end; };
    std::variant<InvalidDate, EndBeforeStart> v;

    // "invalid YYYYMMDD date '{input}': {detail}" / "end date {end} is before start date {start}"
    std::string display() const;
};

// A valid Gregorian date with a year in 1900..=2100; only from_yyyymmdd makes one.
struct Ymd {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;

    // Exactly 8 ASCII digits naming a valid date; ISO-shaped text is refused.
    static std::expected<Ymd, ChunkError> from_yyyymmdd(std::string_view text);
    // Days since 1970-01-01 (negative before it); differences are differences in days.
    std::int64_t to_ord() const noexcept;
    friend bool operator==(const Ymd&, const Ymd&) = default;
};

// The YYYYMMDD text of a day number.
std::string yyyymmdd_of_ord(std::int64_t ord);

// Consecutive (start, end) pairs of at most 365 days each, in date order, covering the
// range exactly once. A range of at most 365 days comes back as the inputs unchanged.
std::expected<std::vector<std::pair<std::string, std::string>>, ChunkError> split_date_range(std::string_view start,
                                                                                           std::string_view end);

}  // namespace corvexa::orva::shard
