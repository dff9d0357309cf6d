#include "corvexa/headers.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa {

namespace {

template <class S>
std::optional<std::size_t> exact(std::span<const S> headers, std::string_view name) noexcept {
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (std::string_view(headers[i]) == name) return i;
    return std::nullopt;
}

template <class S>
std::optional<std::size_t> lookup(std::span<const S> headers, std::string_view name) {
    if (auto i = exact(headers, name)) return i;
    for (const auto& [canonical, alias] : HEADER_ALIASES) {
        if (canonical != name) continue;
        if (auto i = exact(headers, alias)) return i;
    }
    if (log::enabled(log::Level::Trace, HEADERS_LOG_TARGET))
        log::trace(HEADERS_LOG_TARGET, "column header not present in DataTable (optional or subset response)",
                   {{"header", std::string(name)}});
    return std::nullopt;
}

template <class S>
std::string join(std::span<const S> headers) {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out.push_back(',');
        out.append(headers[i]);
    }
    return out;
}

}  // namespace

std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name) {
    return lookup(headers, name);
}
std::optional<std::size_t> find_header(std::span<const std::string_view> headers, std::string_view name) {
    return lookup(headers, name);
}
std::optional<std::size_t> find_exact_header(std::span<const std::string> headers, std::string_view name) noexcept {
    return exact(headers, name);
}
std::optional<std::size_t> find_exact_header(std::span<const std::string_view> headers, std::string_view name) noexcept {
    return exact(headers, name);
}
std::string join_headers(std::span<const std::string> headers) { return join(headers); }
std::string join_headers(std::span<const std::string_view> headers) { return join(headers); }

}  // namespace corvexa
