#include "corvexa/columnar/tick_batch.hpp"

#include <algorithm>

#include "corvexa/util/runtime.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::columnar {

namespace {

template <class T>
Schema schema_of() {
    Schema s;
    s.reserve(TickArrow<T>::fields.size());
    for (const auto& f : TickArrow<T>::fields) s.push_back(Field{std::string(f.name), f.type, f.nullable});
    return s;
}

}  // namespace

std::optional<Schema> arrow_schema_for_qualname(std::string_view name) {
#define CORVEXA_SCHEMA_IF(T) \
    if (name == kvbe::TickTraits<kvbe::T>::name) return schema_of<kvbe::T>();
    CORVEXA_FOR_EACH_TICK(CORVEXA_SCHEMA_IF)
#undef CORVEXA_SCHEMA_IF
    return std::nullopt;
}

namespace detail {

std::optional<std::string> right_text(char32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    std::string out;
    text::append_utf8(out, code);
    return out;
}

std::vector<std::vector<std::size_t>> share_out(std::span<const std::size_t> weights, std::size_t parts) {
    parts = std::max<std::size_t>(1, std::min(parts, weights.size()));
    std::vector<std::size_t> order(weights.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    std::vector<std::vector<std::size_t>> out(parts);
    std::vector<std::size_t> load(parts, 0);
    for (const std::size_t i : order) {
        const auto lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        out[lightest].push_back(i);
        load[lightest] += weights[i];
    }
    // Each part's columns in table order: a thread walks its columns as the rows lay them out.
    for (auto& part : out) std::sort(part.begin(), part.end());
    return out;
}

std::size_t build_threads(std::size_t rows, std::size_t columns) noexcept {
    if (rows < kSplitMinRows) return 1;
    return std::min(util::usable_cpus(), columns);
}

bool has_symbol_column(const ColumnPresence& presence) noexcept {
    return presence.row_symbols.has_value() || presence.single_symbol.has_value();
}

std::size_t symbol_row_bytes(const ColumnPresence& presence) noexcept {
    std::size_t text = 0;
    if (presence.single_symbol) text = presence.single_symbol->size();
    else if (presence.row_symbols && !presence.row_symbols->empty()) text = presence.row_symbols->front().size();
    return sizeof(std::int32_t) + text;
}

std::optional<Result<Column>> symbol_column(const ColumnPresence& presence, std::size_t row_count) {
    if (presence.row_symbols) {
        ColumnBuilder b(ArrowType::Utf8, false, presence.row_symbols->size());
        for (const auto& s : *presence.row_symbols) b.append(std::string_view{s});
        return std::move(b).finish();
    }
    if (presence.single_symbol) {
        ColumnBuilder b(ArrowType::Utf8, false, row_count);
        b.append_repeated(*presence.single_symbol, row_count);
        return std::move(b).finish();
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace corvexa::columnar
