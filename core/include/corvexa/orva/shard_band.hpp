#pragma once
#include <optional>
#include <string>

namespace corvexa::orva {

// One band of a sharded pull: a date band or a time-of-day band. Both print alike,
// "{start}..{end}" followed by " ({right})" when the band carries a right.
struct ShardBand {
    enum class Kind : std::uint8_t { Date, Time };
    Kind kind = Kind::Date;
    std::optional<std::string> right;
    std::string start;  // start_date or start_time
    std::string end;    // end_date or end_time

    std::string display() const;
    // Variant name and its own field names: Date { start_date: "...", end_date: "...", right: None }.
    std::string debug() const;
};

}  // namespace corvexa::orva
