// DirectConfig::validate: the rules run in table order and the first failure decides.
#include <algorithm>
#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "config/range.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/util/ring.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config {

namespace {

using Outcome = std::optional<Error>;

constexpr std::uint64_t kWindowMinKb = 64;
constexpr std::uint64_t kWindowMaxKb = 2097151;

// A value that must lie in [min, max], both ends allowed. `applies` (when given) skips
// the rule for configurations where the value does not exist.
struct Range {
    std::string_view key;
    std::uint64_t (*value)(const DirectConfig&);
    std::uint64_t min, max;
    bool (*applies)(const DirectConfig&) = nullptr;
};

// Any other rule; it may also normalise the configuration in place.
struct Check {
    Outcome (*run)(DirectConfig&);
};

using Rule = std::variant<Range, Check>;

Outcome run_rule(const Rule& rule, DirectConfig& c) {
    if (const auto* r = std::get_if<Range>(&rule)) {
        if (r->applies != nullptr && !r->applies(c)) return std::nullopt;
        return detail::out_of_range(r->key, r->value(c), r->min, r->max);
    }
    return std::get<Check>(rule).run(c);
}

bool is_auto(const DirectConfig& c) { return c.reconnect.policy.auto_limits() != nullptr; }
const ReconnectAttemptLimits& limits(const DirectConfig& c) { return *c.reconnect.policy.auto_limits(); }

// A retry ladder that would wait zero before every retry.
Outcome zero_first_wait(std::string_view key, std::string_view name, std::uint32_t max_attempts, Duration first) {
    if (max_attempts >= 2 && first.is_zero())
        return Error::config_invalid(key, fmt::format("{} must be non-zero when max_attempts > 1", name));
    return std::nullopt;
}

// A retry ladder whose cap lies below its first wait.
Outcome cap_below_first(std::string_view key, std::string_view cap_name, Duration cap, std::string_view first_name,
                        Duration first) {
    if (cap < first)
        return Error::config_invalid(key, fmt::format("{} ({}) must be >= {} ({})", cap_name, format_duration(cap),
                                                      first_name, format_duration(first)));
    return std::nullopt;
}

Outcome check_streaming_hosts(DirectConfig& c) {
    for (auto& [host, port] : c.streaming.hosts) {
        host = std::string(text::trim(host));
        if (host.empty()) return Error::config_invalid("streaming.hosts", "each streaming host must be non-empty");
        if (port == 0)
            return Error::config_invalid("streaming.hosts", fmt::format("streaming host '{}' has a zero port", host));
    }
    return std::nullopt;
}

Outcome normalise(DirectConfig& c) {
    auto& md = c.market_data;
    md.stream_window_size_kb = std::clamp(md.stream_window_size_kb, kWindowMinKb, kWindowMaxKb);
    md.connection_window_size_kb = std::clamp(md.connection_window_size_kb, kWindowMinKb, kWindowMaxKb);
    for (auto* count : {&md.shard_concurrency, &md.max_concurrent_requests})
        if (*count == 0u) *count = 1;
    return std::nullopt;
}

// The rules in the order they run. Checks after flatfiles.read_timeout_secs cap settings
// that size thread pools, semaphores or CPU masks, so a typo cannot exhaust the machine.
const std::array<Rule, 29> kRules{{
    Check{[](DirectConfig& c) { return check_streaming_ranges(c.streaming, RangeKeys::Config); }},
    Check{[](DirectConfig& c) -> Outcome {
        if (c.reconnect.replay_burst_size == 0)
            return Error::config_invalid("reconnect.replay_burst_size", "replay_burst_size must be at least 1");
        return std::nullopt;
    }},
    Range{"reconnect.wait_ms", [](const DirectConfig& c) { return c.reconnect.wait_ms; }, 1, 600000},
    Range{"reconnect.wait_max_ms", [](const DirectConfig& c) { return c.reconnect.wait_max_ms; }, 1, 600000},
    Check{[](DirectConfig& c) -> Outcome {
        if (c.reconnect.wait_max_ms < c.reconnect.wait_ms)
            return Error::config_invalid("reconnect.wait_max_ms",
                                         fmt::format("wait_max_ms ({}) must be >= wait_ms ({})",
                                                     c.reconnect.wait_max_ms, c.reconnect.wait_ms));
        return std::nullopt;
    }},
    Range{"reconnect.wait_rate_limited_ms", [](const DirectConfig& c) { return c.reconnect.wait_rate_limited_ms; }, 1,
          3600000},
    Range{"reconnect.wait_server_restart_ms",
          [](const DirectConfig& c) { return c.reconnect.wait_server_restart_ms; }, 1, 600000},
    Range{"reconnect.replay_pace_ms", [](const DirectConfig& c) { return c.reconnect.replay_pace_ms; }, 0, 60000},
    Range{"reconnect.max_attempts", [](const DirectConfig& c) { return std::uint64_t{limits(c).max_attempts}; }, 1,
          100000, is_auto},
    Range{"reconnect.max_rate_limited_attempts",
          [](const DirectConfig& c) { return std::uint64_t{limits(c).max_rate_limited_attempts}; }, 1, 100000, is_auto},
    Range{"reconnect.max_server_restart_attempts",
          [](const DirectConfig& c) { return std::uint64_t{limits(c).max_server_restart_attempts}; }, 1, 100000,
          is_auto},
    Check{[](DirectConfig& c) {
        return zero_first_wait("retry.initial_delay", "initial_delay", c.retry.max_attempts, c.retry.initial_delay);
    }},
    Check{[](DirectConfig& c) -> Outcome {
        if (c.retry.max_attempts == 0) return Error::config_invalid("retry.max_attempts", "max_attempts must be at least 1");
        return std::nullopt;
    }},
    Check{[](DirectConfig& c) {
        return cap_below_first("retry.max_delay", "max_delay", c.retry.max_delay, "initial_delay",
                               c.retry.initial_delay);
    }},
    Check{check_streaming_hosts},
    Check{[](DirectConfig& c) -> Outcome {
        if (auto ok = util::ring::check_ring_size(c.streaming.ring_size); !ok)
            return Error::config_invalid("streaming.ring_size", ok.error());
        return std::nullopt;
    }},
    Check{normalise},
    Check{[](DirectConfig& c) -> Outcome {
        if (c.market_data.port == 0) return Error::config_invalid("market_data.port", "port must be non-zero");
        return std::nullopt;
    }},
    Check{[](DirectConfig& c) -> Outcome {
        c.market_data.host = std::string(text::trim(c.market_data.host));
        if (c.market_data.host.empty()) return Error::config_invalid("market_data.host", "host must be non-empty");
        return std::nullopt;
    }},
    Range{"market_data.connect_timeout_secs", [](const DirectConfig& c) { return c.market_data.connect_timeout_secs; },
          1, 300},
    Range{"market_data.max_message_size",
          [](const DirectConfig& c) { return std::uint64_t{c.market_data.max_message_size}; }, 1, 64 * 1024 * 1024},
    Range{"flatfiles.max_attempts", [](const DirectConfig& c) { return std::uint64_t{c.flatfiles.max_attempts}; }, 1,
          100},
    Check{[](DirectConfig& c) {
        return zero_first_wait("flatfiles.initial_backoff", "initial_backoff", c.flatfiles.max_attempts,
                               c.flatfiles.initial_backoff);
    }},
    Check{[](DirectConfig& c) {
        return cap_below_first("flatfiles.max_backoff", "max_backoff", c.flatfiles.max_backoff, "initial_backoff",
                               c.flatfiles.initial_backoff);
    }},
    Range{"flatfiles.connect_timeout_secs", [](const DirectConfig& c) { return c.flatfiles.connect_timeout_secs; }, 1,
          300},
    Range{"flatfiles.read_timeout_secs", [](const DirectConfig& c) { return c.flatfiles.read_timeout_secs; }, 1, 3600},
    // Resource caps. Absent settings are not examined.
    Range{"market_data.max_concurrent_requests",
          [](const DirectConfig& c) { return std::uint64_t{*c.market_data.max_concurrent_requests}; }, 1, 1024,
          [](const DirectConfig& c) { return c.market_data.max_concurrent_requests.has_value(); }},
    Range{"runtime.worker_threads", [](const DirectConfig& c) { return std::uint64_t{*c.runtime.worker_threads}; }, 0,
          1024, [](const DirectConfig& c) { return c.runtime.worker_threads.has_value(); }},
    Range{"streaming.consumer_cpu", [](const DirectConfig& c) { return std::uint64_t{*c.streaming.consumer_cpu}; }, 0,
          4095, [](const DirectConfig& c) { return c.streaming.consumer_cpu.has_value(); }},
}};

}  // namespace

Result<DirectConfig> DirectConfig::validate() && {
    for (const Rule& rule : kRules)
        if (Outcome failure = run_rule(rule, *this)) return fail(std::move(*failure));
    return std::move(*this);
}

}  // namespace corvexa::config
