#pragma once
#include <string_view>
#include <vector>

namespace corvexa::text {

// Splits a text into lines: a line ends at a line feed, a carriage return directly before
// that line feed is dropped, the text after the last line feed is a last line when it is
// not empty (so a final line feed does not start an empty line). The views point into `s`.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace corvexa::text
