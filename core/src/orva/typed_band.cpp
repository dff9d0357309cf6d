#include "corvexa/orva/typed_band.hpp"

#include <algorithm>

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
    if (uniform(texts)) {
        observe_uniform_chunk(rows_before, texts.size(), texts.front());
        return;
    }
    PerRow& next = per_row(rows_before, texts.size());
    for (const Text& t : texts) next.symbols.push_back(copy_of(t));
}

void RootColumn::observe_uniform_chunk(std::size_t rows_before, std::size_t rows, Text text) {
    if (rows == 0) return;
    if (auto* u = std::get_if<Uniform>(&state); u && same_text(text, u->symbol)) return;
    if (std::holds_alternative<Unset>(state) && rows_before == 0) {
        state = Uniform{copy_of(text)};
        return;
    }
    PerRow& next = per_row(rows_before, rows);
    next.symbols.resize(next.symbols.size() + rows, copy_of(text));
}

bool RootColumn::uniform(std::span<const Text> texts) noexcept {
    if (texts.empty()) return true;
    const Text& first = texts.front();
    if (!first) return std::none_of(texts.begin(), texts.end(), [](const Text& t) { return t.has_value(); });
    const std::string_view want = *first;
    // Texts that share the first one's bytes are equal without reading them: a chunk's rows
    // are long out of cache by the time it is checked (the one-pass read shares them).
    return std::all_of(texts.begin(), texts.end(), [want](const Text& t) {
        return t && t->size() == want.size() && (t->data() == want.data() || *t == want);
    });
}

RootColumn::PerRow& RootColumn::per_row(std::size_t rows_before, std::size_t more) {
    if (auto* per_row = std::get_if<PerRow>(&state)) return *per_row;
    std::optional<std::string> earlier;  // the value of every row before this chunk
    if (auto* u = std::get_if<Uniform>(&state)) earlier = std::move(u->symbol);
    PerRow next;
    next.symbols.reserve(rows_before + more);
    next.symbols.assign(rows_before, earlier);
    state = std::move(next);
    return std::get<PerRow>(state);
}

}  // namespace corvexa::orva
