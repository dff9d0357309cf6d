#pragma once
// The .env file format shared by credentials and configuration overrides: one
// KEY=value assignment per line, optional "export " prefix, "#" comment lines, one pair
// of matching outer quotes stripped from a value. Nothing else is interpreted: no
// escapes, no variable expansion, no trailing comments.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexa::config::dotenv {

// Keys are owned; values are slices of the parsed text, so the list must not outlive the
// text (callers keep it in a wiping buffer).
using Pairs = std::vector<std::pair<std::string, std::string_view>>;

// One pair per key, in the order of the key's first appearance, holding the value of its
// last assignment. Keys compare byte for byte. Malformed lines are skipped; parsing
// cannot fail.
Pairs parse(std::string_view text);

// The value stored for exactly `key`, unchanged; absent when there is none or it is empty
// or white space only.
std::optional<std::string_view> lookup(const Pairs& pairs, std::string_view key);

}  // namespace corvexa::config::dotenv
