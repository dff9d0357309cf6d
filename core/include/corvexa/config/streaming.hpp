#pragma once
// The streaming service section (KESTA): hosts, timeouts, keepalive, event ring, consumer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/config/environment.hpp"
#include "corvexa/error.hpp"

namespace corvexa::config {

// How the consumer waits on an empty ring: Spin and BusySpin keep the core busy, Park and
// Backoff sleep park_interval_us between empty polls.
enum class WaitMode : std::uint8_t { Spin, BusySpin, Park, Backoff };

std::string_view text_form(WaitMode m) noexcept;  // "spin", "busyspin", "park", "backoff"
// ASCII capitals fold to small letters; no trimming, so "spin " is none.
std::optional<WaitMode> parse_wait_mode(std::string_view text);

struct StreamingConfig {
    HostList hosts;  // live field: rebuilt from the environment and the overrides
    std::uint64_t timeout_ms = 10000;  // no frame for this long: the connection is dead
    std::size_t ring_size = 131072;    // a power of two, 64..=16777216
    std::uint64_t ping_interval_ms = 100;
    std::uint64_t connect_timeout_ms = 2000;  // per server
    std::uint64_t io_read_slice_ms = 25;
    std::uint64_t keepalive_idle_secs = 5;
    std::uint64_t keepalive_interval_secs = 2;
    std::uint32_t keepalive_retries = 2;
    std::uint64_t park_interval_us = 1000;
    WaitMode wait_mode = WaitMode::Spin;
    std::optional<std::size_t> consumer_cpu;  // none: not pinned
    // Code-only settings (never read from the environment or a .env file): the hex
    // SHA-256 pin of the servers' public key and the host names a server may present.
    std::string pin_sha256;
    std::vector<std::string> allowed_hosts;

    // The production section: the four production entries, the built-in pin and names.
    static StreamingConfig production_defaults();
};

// Which name a range failure gives the setting: the configuration's key
// ("streaming.timeout_ms") or the streaming client's own ("kesta.read_timeout_ms").
enum class RangeKeys : std::uint8_t { Config, Client };

// The first of the bounded timing settings (timeouts, ping, read slice, keepalive, park
// interval) outside its range, both ends allowed, checked in a fixed order; the one table
// of those ranges, read by the configuration's validation and by the streaming client.
std::optional<Error> check_streaming_ranges(const StreamingConfig& s, RangeKeys keys);

}  // namespace corvexa::config
