#pragma once
// The tick decoder: one server frame, read after login, becomes at most one
// KestaEventInternal. Data frames are delta-decoded (DeltaState), checked, converted and
// resolved against the contract map that Contract frames fill; control frames become
// control events and may change the session flags, the contract map and the delta state.
//
// Runs only on the io thread, once per frame in frame order, and does no I/O. Nothing
// here fails the session: every outcome is a value.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvexa/kesta/delta.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/kvbe/enums.hpp"
#include "corvexa/tls/byte_stream.hpp"
#include "corvexa/tls/payload.hpp"
#include "corvexa/util/int_map.hpp"

namespace corvexa::kesta {

// Contract id -> contract, as the server assigned them on this connection. Looked up
// once for every tick.
class ContractMap {
public:
    const ContractRef* find(std::int32_t id) const noexcept { return map_.find(key(id)); }
    void prefetch(std::int32_t id) const noexcept { map_.prefetch(key(id)); }
    void insert_or_assign(std::int32_t id, ContractRef contract) { map_[key(id)] = std::move(contract); }
    void clear() noexcept { map_.clear(); }
    bool empty() const noexcept { return map_.empty(); }
    std::size_t size() const noexcept { return map_.size(); }

private:
    static std::uint64_t key(std::int32_t id) noexcept { return static_cast<std::uint32_t>(id); }
    util::IntMap<ContractRef> map_;
};

// Absent: publish nothing. Otherwise Data, Control or DecodeFailed (never Empty). Data
// events carry `received_ns` (received_at_now() of the read that brought the frame in) as
// their receive time; the overload without it reads the clock for this frame.
std::optional<KestaEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                               std::uint64_t received_ns, std::atomic<bool>& authenticated,
                                               ContractMap& contracts, DeltaState& state);
std::optional<KestaEventInternal> decode_frame(std::uint8_t code, std::span<const std::uint8_t> payload,
                                               std::atomic<bool>& authenticated, ContractMap& contracts,
                                               DeltaState& state);

// Starts loading what decoding this frame will look up first (its contract and baseline),
// for a frame still waiting in the read buffer while the one before it is decoded. Only
// reads; any bytes will do.
void prefetch_frame(std::uint8_t code, std::span<const std::uint8_t> payload, const ContractMap& contracts,
                    const DeltaState& state) noexcept;
// The same for the next frame of the read buffer, when one is already whole there.
void prefetch_next_frame(const tls::BufferedReader& reader, const ContractMap& contracts,
                         const DeltaState& state) noexcept;

// The receive time of bytes read now: wall-clock nanoseconds since the epoch, or 0 (and a
// rate-limited warning) for a clock before the epoch.
std::uint64_t received_at_now();

// What a reconnect or a clearing frame does: every baseline and assignment forgotten.
void clear_decode_state(ContractMap& contracts, DeltaState& state) noexcept;

// (market bid, market ask) from the quote's bid, ask and sizes: the side with less size
// is pushed one tick outward, the other one tick inward without crossing.
std::pair<std::int32_t, std::int32_t> calculate_market_value(std::int32_t bid, std::int32_t ask,
                                                             std::int32_t bid_size, std::int32_t ask_size) noexcept;

// The market value of an index: the frame's price unchanged; none for a price type
// above 19.
std::optional<std::int32_t> gateway_index_market_value(std::int32_t price, std::uint32_t price_type) noexcept;

// Counts an invalid price type process-wide and warns at the 1st and every 1024th.
void warn_invalid_price_type(std::string_view kind, std::int32_t contract_id, std::int32_t price_type);

// The reason of a Disconnected payload: big-endian u16, Unspecified when shorter than 2
// bytes or not a known reason.
kvbe::RemoveReason parse_remove_reason(std::span<const std::uint8_t> payload) noexcept;
// Reasons after which the client must not reconnect (bad credentials, account in use,
// free account, unknown user).
bool is_permanent(kvbe::RemoveReason reason) noexcept;

using tls::payload_text;

// Wall-clock nanoseconds since the epoch of `t`, saturating; none before the epoch.
std::optional<std::uint64_t> epoch_nanos(std::chrono::system_clock::time_point t) noexcept;

}  // namespace corvexa::kesta
