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

std::size_t build_threads(std::size_t rows) noexcept {
    if (rows < kSplitMinRows) return 1;
    return std::max<std::size_t>(1, std::min(util::thread_cpus(), rows / (kSplitMinRows / 4)));
}

bool has_symbol_column(const ColumnPresence& presence) noexcept {
    return presence.row_symbols.has_value() || presence.single_symbol.has_value();
}

std::optional<Result<Column>> symbol_column(const ColumnPresence& presence, std::size_t row_count,
                                            const util::Stop& stop) {
    // Built by blocks, looking at the stop before each, as the other columns are.
    constexpr std::size_t kBlock = 64 * 1024;
    if (presence.row_symbols) {
        const auto& symbols = *presence.row_symbols;
        ColumnBuilder b(ArrowType::Utf8, false, symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i % kBlock == 0 && stop.requested()) return fail(util::cancelled_error());
            b.append(std::string_view{symbols[i]});
        }
        return std::move(b).finish();
    }
    if (presence.single_symbol) {
        ColumnBuilder b(ArrowType::Utf8, false, row_count);
        for (std::size_t done = 0; done < row_count;) {
            if (stop.requested()) return fail(util::cancelled_error());
            const std::size_t n = std::min(kBlock, row_count - done);
            b.append_repeated(*presence.single_symbol, n);
            done += n;
        }
        return std::move(b).finish();
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace corvexa::columnar
