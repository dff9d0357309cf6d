#include "corvexa/orva/decode/headers.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::orva::decode {

std::optional<std::size_t> find_exact_header(std::span<const std::string> headers, std::string_view name) noexcept {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (headers[i] == name) return i;
    return std::nullopt;
}

std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name) {
    if (auto i = find_exact_header(headers, name)) return i;
    for (const auto& [canonical, alias] : HEADER_ALIASES) {
        if (canonical != name) continue;
        if (auto i = find_exact_header(headers, alias)) return i;
    }
    if (log::enabled(log::Level::Trace, HEADERS_LOG_TARGET))
        log::trace(HEADERS_LOG_TARGET, "column header not present in DataTable (optional or subset response)",
                   {{"header", std::string(name)}});
    return std::nullopt;
}

std::string join_headers(std::span<const std::string> headers) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out.push_back(',');
        out.append(headers[i]);
    }
    return out;
}

}  // namespace corvexa::orva::decode
