#pragma once
// The symbol argument of the list requests: comma-separated symbols.
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/error.hpp"

namespace corvexa::orva::endpoints {

// The comma-separated pieces, trimmed of Unicode white space, empty ones dropped, in
// input order (duplicates and case kept). An argument naming no symbol is the
// configuration error for the key "symbol".
Result<std::vector<std::string>> split_symbol_list(std::string_view text);

// split_symbol_list narrowed to one distinct symbol (a one-element list); more than one
// distinct symbol is the configuration error for the key "symbol" listing them sorted.
Result<std::vector<std::string>> split_single_symbol(std::string_view text);

}  // namespace corvexa::orva::endpoints
