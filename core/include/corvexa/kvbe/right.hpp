#pragma once
// Parsing of an option right given as text by a user.
#include <expected>
#include <string>
#include <string_view>

#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kvbe {

// Accepts "*" alone, or any ASCII case form of "c", "call", "p", "put", "both".
// Anything else (blanks, plurals, the empty text) fails with a message quoting the
// caller's text unchanged; the caller wraps it into its own error under the key "right".
std::expected<OptionRight, std::string> parse_right(std::string_view text);

// parse_right for places that need a single side: Both (from "both" or "*") fails too.
std::expected<OptionRight, std::string> parse_right_strict(std::string_view text);

}  // namespace corvexa::kvbe
