#pragma once
// Reading and rewriting the text fields of a request query. The sharding planner reads
// parameters through opt_str, so an empty text and an absent one look the same to it;
// the band runs write their windows through set_str.
#include <optional>
#include <string>
#include <string_view>

namespace corvexa::orva::shard {

inline std::optional<std::string> opt_str(const std::string& field) {
    if (field.empty()) return std::nullopt;
    return field;
}
inline std::optional<std::string> opt_str(const std::optional<std::string>& field) {
    if (!field || field->empty()) return std::nullopt;
    return field;
}

inline void set_str(std::string& field, std::string_view text) { field.assign(text); }
// Makes the field present, whatever it held.
inline void set_str(std::optional<std::string>& field, std::string_view text) { field.emplace(text); }

}  // namespace corvexa::orva::shard
