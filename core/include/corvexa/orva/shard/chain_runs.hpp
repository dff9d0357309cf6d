#pragma once
// Chain runs: the unit in which merging moves rows. A run is a maximal stretch of
// consecutive rows of one band that belong to one option contract. Sorting the runs
// stably by contract puts every contract's rows in one block, contracts in ascending
// order, and inside a block the pieces of successive bands in band order.
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvexa/kvbe/tick_support.hpp"

namespace corvexa::orva::shard {

// The contract of a row, compared field by field in declaration order: rows with an
// expiration first (earlier first), then non-zero strikes ascending in IEEE total
// order, then calls before puts before anything else.
struct ChainKey {
    std::uint8_t expiration_missing;
    std::int32_t expiration;
    std::uint8_t strike_missing;
    std::uint64_t strike_order;
    std::uint8_t right_rank;

    friend auto operator<=>(const ChainKey&, const ChainKey&) = default;
};

// Bit pattern of a double mapped so that unsigned order is IEEE-754 total order.
constexpr std::uint64_t strike_order_key(double strike) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(strike);
    return (bits >> 63) != 0 ? ~bits : bits ^ (std::uint64_t{1} << 63);
}

constexpr ChainKey chain_key_of(std::int32_t expiration, double strike, char32_t right) noexcept {
    return ChainKey{
        static_cast<std::uint8_t>(expiration == 0),
        expiration,
        static_cast<std::uint8_t>(strike == 0.0),
        strike_order_key(strike),
        static_cast<std::uint8_t>(right == U'C' ? 0 : right == U'P' ? 1 : 2),
    };
}

// Records whose rows name a contract carry a key; the others (and OptionContract, whose
// rows are contracts, not data of one) form one keyless run per band.
template <class T>
inline constexpr bool kChainKeyed = kvbe::TickTraits<T>::option_capable;

template <class T>
constexpr std::optional<ChainKey> chain_key(const T& row) noexcept {
    if constexpr (kChainKeyed<T>) return chain_key_of(row.expiration, row.strike, row.right);
    else return std::nullopt;
}

struct ChainRun {
    std::optional<ChainKey> key;
    std::size_t band;   // position in the band list being merged
    std::size_t start;  // first row within that band
    std::size_t len;    // at least 1
};

// Runs of every band with rows, band by band and in row order inside a band. Keys are
// equal only when all five fields are (so +0.0 and -0.0 strikes start different runs).
// `Band` has a `rows` vector of T.
template <class T, class Band>
std::vector<ChainRun> cut_chain_runs(std::span<const Band> bands) {
    std::vector<ChainRun> runs;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const auto& rows = bands[b].rows;
        if (rows.empty()) continue;
        if constexpr (!kChainKeyed<T>) {
            runs.push_back({std::nullopt, b, 0, rows.size()});
        } else {
            ChainKey current = *chain_key(rows[0]);
            std::size_t first = 0;
            for (std::size_t i = 1; i < rows.size(); ++i) {
                const ChainKey k = *chain_key(rows[i]);
                if (k == current) continue;
                runs.push_back({current, b, first, i - first});
                current = k;
                first = i;
            }
            runs.push_back({current, b, first, rows.size() - first});
        }
    }
    return runs;
}

// The less-than of the stable run sort; keyless runs never sort before anything.
bool chain_run_less(const ChainRun& a, const ChainRun& b) noexcept;

// Stable sort by chain_run_less; equal keys keep band order, then row order.
void sort_chain_runs(std::vector<ChainRun>& runs);

}  // namespace corvexa::orva::shard
