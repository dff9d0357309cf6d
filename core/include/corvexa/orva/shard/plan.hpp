#pragma once
// The sharding plan: whether one historical pull runs on a single stream or is cut into
// bands (by date, by time of day, and across an option chain by right) that run as
// concurrent sub-requests. A pure function of the request's parameters, the endpoint
// and four facts about the client; it logs its decision at DEBUG and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvexa/config/market_data.hpp"
#include "corvexa/orva/shard/wire_param.hpp"
#include "corvexa/orva/shard_band.hpp"

namespace corvexa::orva::shard {

// The planner's view of a request: its text parameters in wire form, each absent when
// the request leaves it empty. "*" as expiration or strike means every one.
struct ShardQuery {
    std::optional<std::string> symbol;  // never read by the planner
    std::optional<std::string> expiration;
    std::optional<std::string> strike;
    std::optional<std::string> right;
    std::optional<std::string> date;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
    std::optional<std::string> interval;
};

// Bands in band order (the order of spawning, joining and merging); at least two.
using ShardPlan = std::vector<ShardBand>;

enum class ShardSkipReason : std::uint8_t {
    NotShardable, NoCutAxis, WidthUnderTwo, WindowUnparsable, BarGridSmall, TooNarrow, BoundedIntervalBars,
    InDeliveryHandler,
};
std::string_view reason_text(ShardSkipReason r) noexcept;

// What the planner needs to know of the client.
struct PlanContext {
    config::BulkFetchPolicy bulk_fetch = config::BulkFetchPolicy::Auto;
    std::optional<std::uint32_t> shard_concurrency;  // cap on the fan-out; absent: the pool
    std::size_t pool_size = 1;                       // channels in the pool
    bool in_delivery_handler = false;                // caller runs inside this client's handler
};

// The number of sub-requests a sharded pull aims at: the pool (at least 1), capped by
// shard_concurrency when set (0 counts as 1).
std::size_t fan_out_width(const PlanContext& ctx) noexcept;

// The plan for one request, or none (single stream). Emits the DEBUG event "bulk fetch
// sharded across the request pool" or "bulk fetch not sharded — running on a single
// stream" (target corvexa::orva::shard); with bulk fetch off, nothing at all.
std::optional<ShardPlan> auto_plan(const PlanContext& ctx, std::string_view endpoint, const ShardQuery& q);

// `count` contiguous ascending bands over the days first..=last (day numbers) or the
// milliseconds first..=last of the day; lengths differ by at most one unit. Each band
// carries a copy of `right`.
std::vector<ShardBand> date_bands(std::int64_t first, std::int64_t last, std::int64_t count,
                                  const std::optional<std::string>& right);
std::vector<ShardBand> time_bands(std::int64_t first, std::int64_t last, std::int64_t count,
                                  const std::optional<std::string>& right);

// A bar interval in milliseconds ("250ms", "1s", "5m", "2h", "100"); none for "tick",
// blank, non-positive, fractional or unknown units.
std::optional<std::int64_t> interval_ms(std::string_view text);
// A pull of every tick rather than of bars: no interval, a blank one, or "tick".
bool is_tick_pull(const ShardQuery& q);
// Milliseconds of the day of "H:MM", "H:MM:SS", "H:MM:SS.f[ff]" or an all-digit count
// below one day; no trimming.
std::optional<std::int64_t> parse_ms_of_day(std::string_view text);
// The request names more than one contract: some expiration and a wildcard expiration
// or strike (or no strike).
bool chain_cross_product(const ShardQuery& q);
// A chain whose right is absent or "both", so it can be cut into calls and puts.
bool splittable_by_right(const ShardQuery& q);

// The ShardQuery of a generated request query (see corvexa/gen/queries.hpp), read with
// opt_str; the contract's symbol, expiration, strike and right come from contract_spec.
template <class Query>
ShardQuery shard_query_of(const Query& query) {
    ShardQuery q;
    auto take = [&](std::string_view name, const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) {
            if (name == "symbol") q.symbol = opt_str(field);
            else if (name == "date") q.date = opt_str(field);
            else if (name == "start_date") q.start_date = opt_str(field);
            else if (name == "end_date") q.end_date = opt_str(field);
            else if (name == "start_time") q.start_time = opt_str(field);
            else if (name == "end_time") q.end_time = opt_str(field);
            else if (name == "interval") q.interval = opt_str(field);
            else if (name == "expiration") q.expiration = opt_str(field);
        } else if constexpr (requires { field->strike; field->right; field->expiration; field->symbol; }) {
            if (!field) return;
            q.symbol = opt_str(field->symbol);
            q.expiration = opt_str(field->expiration);
            q.strike = opt_str(field->strike);
            q.right = opt_str(field->right);
        }
    };
    Query::for_each_field(query, [&](std::string_view name, int, const auto& field) { take(name, field); });
    return q;
}

// Writes a band's window (and its right, when it has one and the query has a contract)
// into a copy of the request query; no other field changes.
template <class Query>
void apply_band(Query& query, const ShardBand& band) {
    const bool date = band.kind == ShardBand::Kind::Date;
    const std::string_view start_name = date ? "start_date" : "start_time";
    const std::string_view end_name = date ? "end_date" : "end_time";
    Query::for_each_field(query, [&](std::string_view name, int, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::optional<std::string>>) {
            if (name == start_name) set_str(field, band.start);
            else if (name == end_name) set_str(field, band.end);
        } else if constexpr (requires { field->right; field->strike; }) {
            if (band.right && field) set_str(field->right, *band.right);
        }
    });
}

}  // namespace corvexa::orva::shard
