#include "corvexa/config/streaming.hpp"

#include <array>

#include "config/enum_text.hpp"
#include "config/range.hpp"
#include "corvexa/config/builtin.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config {

namespace {

constexpr std::array<detail::EnumText<WaitMode>, 4> kWaitModes{{
    {WaitMode::Spin, "spin"},
    {WaitMode::BusySpin, "busyspin"},
    {WaitMode::Park, "park"},
    {WaitMode::Backoff, "backoff"},
}};

struct StreamingRange {
    std::string_view config_key;
    std::string_view client_key;
    std::uint64_t (*value)(const StreamingConfig&);
    std::uint64_t min, max;
};

constexpr std::array<StreamingRange, 8> kRanges{{
    {"streaming.timeout_ms", "kesta.read_timeout_ms", [](const StreamingConfig& s) { return s.timeout_ms; }, 100,
     60'000},
    {"streaming.connect_timeout_ms", "kesta.connect_timeout_ms",
     [](const StreamingConfig& s) { return s.connect_timeout_ms; }, 1'000, 60'000},
    {"streaming.ping_interval_ms", "kesta.ping_interval_ms", [](const StreamingConfig& s) { return s.ping_interval_ms; },
     100, 300'000},
    {"streaming.io_read_slice_ms", "kesta.io_read_slice_ms", [](const StreamingConfig& s) { return s.io_read_slice_ms; },
     10, 500},
    {"streaming.keepalive_idle_secs", "kesta.keepalive_idle_secs",
     [](const StreamingConfig& s) { return s.keepalive_idle_secs; }, 1, 7'200},
    {"streaming.keepalive_interval_secs", "kesta.keepalive_interval_secs",
     [](const StreamingConfig& s) { return s.keepalive_interval_secs; }, 1, 75},
    {"streaming.keepalive_retries", "kesta.keepalive_retries",
     [](const StreamingConfig& s) { return std::uint64_t{s.keepalive_retries}; }, 1, 10},
    {"streaming.park_interval_us", "kesta.park_interval_us", [](const StreamingConfig& s) { return s.park_interval_us; },
     50, 1'000'000},
}};

}  // namespace

std::optional<Error> check_streaming_ranges(const StreamingConfig& s, RangeKeys keys) {
    for (const StreamingRange& r : kRanges)
        if (auto out = detail::out_of_range(keys == RangeKeys::Client ? r.client_key : r.config_key, r.value(s), r.min,
                                            r.max))
            return out;
    return std::nullopt;
}

std::string_view text_form(WaitMode m) noexcept { return detail::text_of<WaitMode>(kWaitModes, m); }

std::optional<WaitMode> parse_wait_mode(std::string_view text) {
    return detail::find_by_text<WaitMode>(kWaitModes, text::ascii_lower(text));
}

StreamingConfig StreamingConfig::production_defaults() {
    StreamingConfig s;
    s.hosts = streaming_hosts(StreamingEnvironment::Prod);
    s.pin_sha256 = std::string(builtin::kStreamingPinSha256);
    s.allowed_hosts = {std::string(builtin::kStreamingHostPrimary), std::string(builtin::kStreamingHostSecondary)};
    return s;
}

}  // namespace corvexa::config
