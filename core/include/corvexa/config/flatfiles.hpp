#pragma once
// The flat-file downloader section.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvexa/config/environment.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::config {

struct FlatFilesConfig {
    Duration initial_backoff = Duration::from_secs(1);  // doubles per attempt
    Duration max_backoff = Duration::from_secs(30);
    std::uint64_t connect_timeout_secs = 10;  // TCP, TLS and login of one host attempt
    std::uint64_t read_timeout_secs = 60;     // wait for one response frame
    std::uint32_t max_attempts = 10;          // including the first
    bool jitter = true;
    // The flat-file servers, tried in order. Code-only: never read from the environment
    // or a .env file.
    HostList hosts = builtin_hosts();

    // The same capped doubling as RetryPolicy::delay_for_attempt over the backoff settings.
    Duration delay_for_attempt(std::uint32_t attempt) const;

    static HostList builtin_hosts();
};

}  // namespace corvexa::config
