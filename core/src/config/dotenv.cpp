#include "corvexa/config/dotenv.hpp"

#include <algorithm>

#include "corvexa/util/lines.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config::dotenv {

namespace {

constexpr std::string_view kExport = "export ";

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

Pairs parse(std::string_view text) {
    Pairs pairs;
    for (std::string_view line : text::split_lines(text)) {
        line = text::trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with(kExport))
            line = text::trim(line.substr(kExport.size()));  // the line's end is already trimmed
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        if (key.empty()) continue;
        const std::string_view value = unquote(text::trim(line.substr(eq + 1)));
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (it != pairs.end())
            it->second = value;
        else
            pairs.emplace_back(std::string(key), value);
    }
    return pairs;
}

std::optional<std::string_view> lookup(const Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k != key) continue;
        if (text::trim(v).empty()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

}  // namespace corvexa::config::dotenv
