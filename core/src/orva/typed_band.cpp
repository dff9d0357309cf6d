#include "corvexa/orva/typed_band.hpp"

namespace corvexa::orva {

namespace {

using Text = std::optional<std::string_view>;

std::optional<std::string> copy_of(const Text& t) { return t ? std::optional<std::string>(*t) : std::nullopt; }

bool same_text(const Text& a, const std::optional<std::string>& b) { return a ? (b && *a == *b) : !b.has_value(); }

}  // namespace

void RootColumn::observe_chunk(std::size_t rows_before, std::span<const Text> texts) {
    if (texts.empty()) return;  // a chunk without rows says nothing about the symbols
    if (auto* per_row = std::get_if<PerRow>(&state)) {
        for (const Text& t : texts) per_row->symbols.push_back(copy_of(t));
        return;
    }
    const Text& first = texts.front();
    bool uniform = true;
    for (const Text& t : texts)
        if (t != first) {
            uniform = false;
            break;
        }
    std::optional<std::string> earlier;  // the value of every row before this chunk
    if (auto* u = std::get_if<Uniform>(&state)) {
        if (uniform && same_text(first, u->symbol)) return;
        earlier = std::move(u->symbol);
    } else if (uniform && rows_before == 0) {
        state = Uniform{copy_of(first)};
        return;
    }
    PerRow next;
    next.symbols.reserve(rows_before + texts.size());
    next.symbols.assign(rows_before, earlier);
    for (const Text& t : texts) next.symbols.push_back(copy_of(t));
    state = std::move(next);
}

}  // namespace corvexa::orva
