#pragma once
// Delta state of the tick decoder: each data frame carries one FIT row whose fields are
// changes against the previous row of the same kind and contract. DeltaState keeps those
// previous rows (baselines) and turns each row back into absolute values.
//
// Owned by the io thread; no locking.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvexa/util/int_map.hpp"

namespace corvexa::kesta {

// The kind part of a baseline key. Market values share the Quote baseline of their
// contract (the Trade baseline for an index).
enum class Baseline : std::uint8_t { Quote = 0, Trade = 1, OpenInterest = 2, Ohlcvc = 3 };

inline constexpr std::size_t kMaxDataFields = 11;
using TickRow = std::array<std::int32_t, kMaxDataFields>;

class DeltaState {
public:
    DeltaState() = default;

    // Reads the payload's FIT row and applies it to the baseline of (kind, contract id):
    // the first row of a kind and contract must carry all `expected` fields; later rows
    // carry the changes of the first fields (added in wrapping 32-bit arithmetic) and
    // the fields not sent keep their previous value. On success `out` holds the absolute
    // row (positions from `expected` on are 0), which also becomes the new baseline, and
    // the contract id is returned. On failure nothing is stored; marker_seen() tells
    // whether the row was a marker row.
    std::optional<std::int32_t> decode_tick(Baseline kind, std::uint8_t code, std::span<const std::uint8_t> payload,
                                            std::size_t expected, TickRow& out);

    // The two halves of decode_tick, for rows whose kind depends on their contract id.
    // read_row: clears marker_seen, reads the row into row() and returns its number of
    // fields (contract id included); none for an empty payload, an incomplete or
    // overflowing row, a marker row or a row without fields.
    std::optional<std::size_t> read_row(std::span<const std::uint8_t> payload);
    // Applies the row last read (with `fields` fields) as decode_tick does.
    std::optional<std::int32_t> decode_tick_with(Baseline kind, std::uint8_t code, std::size_t fields,
                                                 std::size_t expected, TickRow& out);

    // Starts bringing the baseline of (kind, contract id) into the cache.
    void prefetch(Baseline kind, std::int32_t id) const noexcept { baselines_.prefetch(key(kind, id)); }

    // Forgets every baseline and the marker flag (not last_market_close).
    void clear() noexcept;

    bool marker_seen() const noexcept { return marker_seen_; }
    const std::array<std::int32_t, 12>& row() const noexcept { return row_; }
    std::size_t baseline_count() const noexcept { return baselines_.size(); }

    // When the last market-close frame arrived; set by the decoder, never cleared.
    std::optional<std::chrono::steady_clock::time_point> last_market_close;

private:
    static std::uint64_t key(Baseline kind, std::int32_t id) noexcept {
        return std::uint64_t{static_cast<std::uint8_t>(kind)} << 32 | static_cast<std::uint32_t>(id);
    }

    std::array<std::int32_t, 12> row_{};
    util::IntMap<TickRow> baselines_;
    bool marker_seen_ = false;
};

}  // namespace corvexa::kesta
