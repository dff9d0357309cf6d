#include "corvexa/config/streaming.hpp"

#include <array>

#include "config/enum_text.hpp"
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

}  // namespace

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
