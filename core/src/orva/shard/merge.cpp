#include "corvexa/orva/shard/merge.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvexa/headers.hpp"
#include "corvexa/orva/decode/error.hpp"

namespace corvexa::orva::shard {

std::string RootView::symbol_at(std::size_t row) const {
    switch (kind) {
        case Kind::Unobserved: return {};
        case Kind::Shared: return shared->value_or(std::string());
        case Kind::PerRow:
            if (row < per_row->size() && (*per_row)[row]) return *(*per_row)[row];
            return {};
    }
    return {};
}

namespace detail {

Result<const std::vector<std::string>*> agreed_headers(std::span<const std::vector<std::string>* const> lists) {
    static const std::vector<std::string> kNone;
    const std::vector<std::string>* reference = &kNone;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::vector<std::string>& list = *lists[i];
        if (reference->empty()) {
            reference = &list;
            continue;
        }
        if (list.empty() || list == *reference) continue;
        decode::DecodeError drift{decode::DecodeError::ChunkHeaderDrift{i, fmt::format("{}", fmt::join(*reference, ",")),
                                                                         fmt::format("{}", fmt::join(list, ","))}};
        return fail(Error::from(std::move(drift)));
    }
    return reference;
}

void attach_symbols(ColumnPresence& presence, const std::vector<std::string>& headers,
                    std::span<const RootView> roots, std::span<const std::size_t> row_counts,
                    std::span<const ChainRun> runs, std::size_t total) {
    // Records that carry their own symbol column need nothing from the roots.
    if (presence.contains("symbol")) return;
    if (!find_header(headers, "root")) return;
    if (total == 0) {
        presence.single_symbol = std::string();
        return;
    }

    // One symbol serves every row when every band with rows gave the same root (or all
    // gave none); a per-row band or two different roots make the bands mixed.
    bool mixed = false, seen = false;
    std::optional<std::string> candidate;
    for (std::size_t b = 0; b < roots.size() && !mixed; ++b) {
        if (row_counts[b] == 0) continue;
        const RootView& r = roots[b];
        if (r.kind == RootView::Kind::PerRow) {
            mixed = true;
            break;
        }
        const std::optional<std::string> value =
            r.kind == RootView::Kind::Shared ? *r.shared : std::optional<std::string>();
        if (!seen) {
            candidate = value;
            seen = true;
        } else if (value != candidate) {
            mixed = true;
        }
    }

    if (!mixed) {
        if (candidate) presence.single_symbol = *candidate;
        return;
    }
    std::vector<std::string> symbols;
    symbols.reserve(total);
    for (const ChainRun& run : runs) {
        if (run.band >= roots.size()) continue;  // merge_typed_in_order checked every run already
        for (std::size_t i = run.start; i < run.start + run.len; ++i) symbols.push_back(roots[run.band].symbol_at(i));
    }
    presence = std::move(presence).with_symbols(std::move(symbols));
}

Error run_out_of_range() { return Error::config_internal("chain run outside its band's rows"); }

}  // namespace detail

}  // namespace corvexa::orva::shard
