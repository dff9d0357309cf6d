#pragma once
// The historical service section (ORVA): host, port, channel tuning, request limits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvexa/config/builtin.hpp"

namespace corvexa::config {

// Whether a large history pull may be split into concurrent bands (Auto) or always runs
// as one stream (Off).
enum class BulkFetchPolicy : std::uint8_t { Auto, Off };

std::string_view text_form(BulkFetchPolicy p) noexcept;  // "auto", "off"
// ASCII capitals fold to small letters; no trimming, so " off" is none.
std::optional<BulkFetchPolicy> parse_bulk_fetch_policy(std::string_view text);

struct MarketDataConfig {
    // Live field: rebuilt from the environment and the host override (DirectConfig).
    std::string host{builtin::kMarketDataHostProd};
    std::uint16_t port = builtin::kMarketDataPort;
    bool tls = true;  // false: plain HTTP/2
    std::uint64_t connect_timeout_secs = 10;
    std::size_t max_message_size = 4 * 1024 * 1024;  // largest decompressed response chunk
    std::uint64_t keepalive_interval_secs = 30;      // 0 counts as 1 when the channel opens
    std::uint64_t keepalive_timeout_secs = 10;       // 0 counts as 1 when the channel opens
    std::uint64_t stream_window_size_kb = 8192;      // KiB; validation clamps to 64..=2097151
    std::uint64_t connection_window_size_kb = 16384; // KiB; same clamp
    std::uint64_t request_timeout_secs = 300;        // a stored 0 means 300 when a request runs
    std::uint64_t warn_on_buffered_threshold_bytes = 100 * 1024 * 1024;  // 0: never warn
    // None: taken from the account's tier at connect. Validation turns 0 into 1.
    std::optional<std::uint32_t> max_concurrent_requests;
    // Cap on concurrent bands of one sharded pull; none: the whole pool. 0 becomes 1.
    std::optional<std::uint32_t> shard_concurrency;
    BulkFetchPolicy bulk_fetch = BulkFetchPolicy::Auto;
    // PEM text of extra trust anchors added to the built-in roots. Code-only: never read
    // from the environment or a .env file.
    std::string extra_ca_pem;
};

}  // namespace corvexa::config
