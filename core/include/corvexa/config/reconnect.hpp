#pragma once
// The streaming reconnect section: the policy and the waits of its ladders.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "corvexa/kvbe/enums.hpp"
#include "corvexa/util/backoff.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::config {

// Attempt budgets of the automatic policy, one per class of failure.
struct ReconnectAttemptLimits {
    // Wall-clock envelope of one run of consecutive reconnects (generic and server-restart
    // classes), from its first attempt; zero: no envelope.
    Duration max_elapsed = Duration::from_secs(300);
    // Healthy data flow for this long resets the attempt counters.
    Duration stable_window = Duration::from_secs(60);
    std::uint32_t max_attempts = 30;                  // generic transient failures
    std::uint32_t max_rate_limited_attempts = 100;    // too-many-requests disconnects
    std::uint32_t max_server_restart_attempts = 60;   // server-restart disconnects
};

// Called with the disconnect reason and the attempt number; the delay before the next
// attempt, or none to stop reconnecting.
using ReconnectCallback = std::function<std::optional<Duration>(kvbe::RemoveReason, std::uint32_t)>;

class ReconnectPolicy {
public:
    struct Auto {
        ReconnectAttemptLimits limits;
    };
    struct Manual {};
    // Copies of the configuration share the one callable.
    struct Custom {
        std::shared_ptr<const ReconnectCallback> callback;
    };

    ReconnectPolicy() = default;  // Auto with the default limits
    static ReconnectPolicy automatic(ReconnectAttemptLimits limits = {}) { return ReconnectPolicy(Auto{limits}); }
    static ReconnectPolicy manual() { return ReconnectPolicy(Manual{}); }
    static ReconnectPolicy custom(ReconnectCallback callback) {
        return ReconnectPolicy(Custom{std::make_shared<const ReconnectCallback>(std::move(callback))});
    }

    // The limits under Auto; null under Manual and Custom, where they do not exist.
    const ReconnectAttemptLimits* auto_limits() const noexcept {
        const auto* a = std::get_if<Auto>(&v);
        return a ? &a->limits : nullptr;
    }
    ReconnectAttemptLimits* auto_limits() noexcept {
        auto* a = std::get_if<Auto>(&v);
        return a ? &a->limits : nullptr;
    }

    std::variant<Auto, Manual, Custom> v;

private:
    explicit ReconnectPolicy(std::variant<Auto, Manual, Custom> value) : v(std::move(value)) {}
};

struct ReconnectConfig {
    ReconnectPolicy policy;
    std::uint64_t wait_ms = 250;                  // first wait of the doubling generic ladder
    std::uint64_t wait_max_ms = 30000;            // its cap
    std::uint64_t wait_rate_limited_ms = 130000;  // fixed wait after too many requests
    std::uint64_t wait_server_restart_ms = 5000;  // fixed wait after a server restart
    std::uint64_t replay_pace_ms = 5;             // pause between replay bursts; 0: none
    std::uint32_t replay_burst_size = 50;         // subscription frames per replay burst
    backoff::JitterMode jitter = backoff::JitterMode::Full;
};

}  // namespace corvexa::config
