#include "corvexa/orva/decode/header_lookup.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::orva::decode {

std::optional<std::size_t> find_header(std::span<const std::string> headers, std::string_view name) {
    auto index_of = [&](std::string_view h) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (headers[i] == h) return i;
        return std::nullopt;
    };
    if (auto i = index_of(name)) return i;
    for (const auto& [requested, alternative] : HEADER_ALIASES) {
        if (requested != name) continue;
        if (auto i = index_of(alternative)) return i;
    }
    if (log::enabled(log::Level::Debug, "corvexa::orva::decode"))
        log::debug("corvexa::orva::decode", "column header not present in DataTable (optional or subset response)",
                   {{"column", std::string(name)}});
    return std::nullopt;
}

}  // namespace corvexa::orva::decode
