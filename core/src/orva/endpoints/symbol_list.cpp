#include "corvexa/orva/endpoints/symbol_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "corvexa/util/text.hpp"

namespace corvexa::orva::endpoints {

Result<std::vector<std::string>> split_symbol_list(std::string_view arg) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        const std::size_t comma = arg.find(',', from);
        const std::string_view piece =
            text::trim(arg.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (out.empty())
        return fail(Error::config_invalid("symbol", fmt::format("'symbol' ({}) names no symbol", text::debug_quote(arg))));
    return out;
}

Result<std::vector<std::string>> split_single_symbol(std::string_view arg) {
    auto symbols = split_symbol_list(arg);
    if (!symbols) return symbols;
    std::ranges::sort(*symbols);
    const auto dup = std::ranges::unique(*symbols);
    symbols->erase(dup.begin(), dup.end());
    if (symbols->size() == 1) return symbols;
    return fail(Error::config_invalid(
        "symbol", fmt::format("'symbol' names {} symbols ({}); this list cannot say which symbol each value belongs to, "
                              "so request one symbol at a time",
                              symbols->size(), fmt::join(*symbols, ","))));
}

}  // namespace corvexa::orva::endpoints
