#include "corvexa/orva/typed_band.hpp"

#include <iterator>

namespace corvexa::orva {

namespace {

using Text = std::optional<std::string_view>;

std::optional<std::string> copy_of(const Text& t) { return t ? std::optional<std::string>(*t) : std::nullopt; }

bool same_text(const Text& a, const std::optional<std::string>& b) { return a ? (b && *a == *b) : !b.has_value(); }

}  // namespace

void RootColumn::observe_chunk(std::size_t rows_before, const decode::TextRuns& texts) {
    if (texts.rows() == 0) return;  // a chunk without rows says nothing about the symbols
    if (texts.uniform()) {
        observe_uniform_chunk(rows_before, texts.rows(), texts.front());
        return;
    }
    PerRow& next = per_row(rows_before, texts.rows());
    for (const auto& run : texts.runs()) next.symbols.resize(next.symbols.size() + run.rows, copy_of(run.text));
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

void RootColumn::observe_chunk(std::size_t rows_before, std::size_t rows, RootColumn&& chunk) {
    if (rows == 0) return;
    if (auto* u = std::get_if<Uniform>(&chunk.state)) {
        observe_uniform_chunk(rows_before, rows, u->symbol ? Text(*u->symbol) : Text());
        return;
    }
    auto* p = std::get_if<PerRow>(&chunk.state);
    if (!p) return;
    if (std::holds_alternative<Unset>(state) && rows_before == 0) {
        state = std::move(*p);
        return;
    }
    PerRow& next = per_row(rows_before, rows);
    next.symbols.insert(next.symbols.end(), std::make_move_iterator(p->symbols.begin()),
                        std::make_move_iterator(p->symbols.end()));
}

ColumnPresence RootColumn::attach(ColumnPresence presence, std::size_t rows) && {
    if (presence.contains("symbol")) return presence;
    if (rows == 0) {
        presence.single_symbol = std::string();
        return presence;
    }
    if (auto* u = std::get_if<Uniform>(&state)) {
        if (u->symbol) presence.single_symbol = std::move(*u->symbol);
        return presence;
    }
    auto* p = std::get_if<PerRow>(&state);
    if (!p) return presence;
    std::vector<std::string> symbols;
    symbols.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i)
        symbols.push_back(i < p->symbols.size() && p->symbols[i] ? std::move(*p->symbols[i]) : std::string());
    return std::move(presence).with_symbols(std::move(symbols));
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
