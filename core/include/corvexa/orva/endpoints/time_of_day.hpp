#pragma once
#include <string>
#include <string_view>

namespace corvexa::orva::endpoints {

// The canonical HH:MM:SS.mmm of a time of day given as milliseconds (all digits, below
// one day) or as H:MM, H:MM:SS or H:MM:SS.f[ff] within a day; any other text comes back
// unchanged (never trimmed). Never fails.
std::string normalize_time_of_day(std::string_view text);

}  // namespace corvexa::orva::endpoints
