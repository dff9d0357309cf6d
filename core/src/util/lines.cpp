#include "corvexa/util/lines.hpp"

namespace corvexa::text {

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    while (!s.empty()) {
        const std::size_t lf = s.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(s);
            break;
        }
        std::string_view line = s.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        s.remove_prefix(lf + 1);
    }
    return lines;
}

}  // namespace corvexa::text
