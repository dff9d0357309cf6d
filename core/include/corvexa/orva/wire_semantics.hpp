#pragma once
// The one text form the historical service accepts for each user-typed request
// parameter. Pure; nothing here validates a date (see validate.hpp for that).
#include <string>
#include <string_view>

#include "corvexa/error.hpp"

namespace corvexa::orva::wire_semantics {

// Exactly "DDDD-DD-DD" with ASCII digits; no range check (9999-99-99 is ISO-shaped).
bool is_iso_date(std::string_view text) noexcept;

// An ISO-shaped date loses its two dashes; any other text is copied unchanged, so a
// malformed date reaches the server as typed.
std::string normalize_date(std::string_view text);
std::string normalize_expiration(std::string_view text);

// "call", "put" or "both" for any form parse_right accepts; otherwise the configuration
// error for the key "right" with parse_right's message.
Result<std::string> wire_right_opt(std::string_view text);

// "" and "*" mean every strike ("*"); anything else is copied unparsed.
std::string wire_strike_opt(std::string_view text);

}  // namespace corvexa::orva::wire_semantics
