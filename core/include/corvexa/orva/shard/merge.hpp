#pragma once
// Merging the finished bands of a sharded buffered pull into one result. The bands must
// agree on their columns; rows are laid out by chain run (never plain concatenation, so
// a contract's rows stay together across bands) and the per-band root records become
// the result's symbols.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "corvexa/columns.hpp"
#include "corvexa/error.hpp"
#include "corvexa/orva/shard/chain_runs.hpp"

namespace corvexa::orva::shard {

// A read-only look at a band's root-column record: no chunk with rows observed, one
// (possibly absent) root shared by every row, or one optional root per row.
struct RootView {
    enum class Kind : std::uint8_t { Unobserved, Shared, PerRow };
    Kind kind = Kind::Unobserved;
    const std::optional<std::string>* shared = nullptr;
    const std::vector<std::optional<std::string>>* per_row = nullptr;

    // The row's root as the result shows it: the empty text where it has none.
    std::string symbol_at(std::size_t row) const;
};

// Reads a root record whose `state` variant holds an unobserved alternative, a shared
// one with an optional `symbol`, and a per-row one with `symbols`.
template <class Root>
RootView root_view(const Root& root) {
    return std::visit(
        [](const auto& s) {
            using S = std::remove_cvref_t<decltype(s)>;
            if constexpr (requires { s.symbols; }) return RootView{RootView::Kind::PerRow, nullptr, &s.symbols};
            else if constexpr (requires { s.symbol; }) return RootView{RootView::Kind::Shared, &s.symbol, nullptr};
            else {
                static_assert(std::is_empty_v<S>, "a root state is unobserved, shared or per-row");
                return RootView{};
            }
        },
        root.state);
}

namespace detail {

// The common header list: the first non-empty one; later non-empty lists must equal it.
// Fails with the chunk-header-drift decode error naming the first band that differs.
Result<const std::vector<std::string>*> agreed_headers(std::span<const std::vector<std::string>* const> lists);

// Step "symbols" of the merge, given the agreed headers, each band's root view and row
// count, and the sorted runs.
void attach_symbols(ColumnPresence& presence, const std::vector<std::string>& headers,
                    std::span<const RootView> roots, std::span<const std::size_t> row_counts,
                    std::span<const ChainRun> runs, std::size_t total);

Error run_out_of_range();

}  // namespace detail

// One Ticks from the bands in band order (the bands the join kept). `Band` has
// `headers` (vector of text), `rows` (vector of T) and `root` (see root_view). Fails only
// when header lists disagree. T is a generated record type (present_columns).
template <class T, class Band>
Result<Ticks<T>> merge_typed_in_order(std::vector<Band> bands) {
    std::vector<const std::vector<std::string>*> lists;
    lists.reserve(bands.size());
    for (const Band& b : bands) lists.push_back(&b.headers);
    auto agreed = detail::agreed_headers(lists);
    if (!agreed) return fail(std::move(agreed.error()));
    const std::vector<std::string>& headers = **agreed;

    std::size_t total = 0;
    for (const Band& b : bands) total += b.rows.size();

    std::vector<ChainRun> runs = cut_chain_runs<T>(std::span<const Band>(bands));
    sort_chain_runs(runs);

    Ticks<T> out;
    out.rows.reserve(total);
    for (const ChainRun& r : runs) {
        if (r.band >= bands.size() || r.start > bands[r.band].rows.size() || r.len > bands[r.band].rows.size() - r.start)
            return fail(detail::run_out_of_range());
        // Moved, not copied: the merge owns the bands and releases them on return.
        auto from = bands[r.band].rows.begin() + static_cast<std::ptrdiff_t>(r.start);
        out.rows.insert(out.rows.end(), std::make_move_iterator(from),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(r.len)));
    }

    out.presence = T::present_columns(headers);
    std::vector<RootView> roots;
    std::vector<std::size_t> row_counts;
    roots.reserve(bands.size());
    row_counts.reserve(bands.size());
    for (const Band& b : bands) {
        roots.push_back(root_view(b.root));
        row_counts.push_back(b.rows.size());
    }
    detail::attach_symbols(out.presence, headers, roots, row_counts, runs, total);
    return out;
}

}  // namespace corvexa::orva::shard
