#include "corvexa/config/env.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config::env {

namespace {

constexpr std::string_view kTarget = "corvexa::config::env";

constexpr std::string_view kMarketDataType = "VELQUOR_MARKET_DATA_TYPE";
constexpr std::string_view kStreamingType = "VELQUOR_STREAMING_TYPE";

// A port is 1..=65535 written as an optional "+" and decimal digits only.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    const auto v = text::parse_unsigned(s, 65535);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

bool any_text(std::string_view) { return true; }
bool is_port(std::string_view s) { return parse_port(s).has_value(); }
bool is_http_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// The keys that set a single value, in the order they are applied. The environment keys
// come after them, so an explicit host wins over an environment's default whatever the
// order of the lines in a .env file.
struct ValueKey {
    std::string_view name;
    bool (*accepts)(std::string_view value);
    void (*apply)(DirectConfig& c, std::string_view value);  // only called with accepted values
    // A refused value is logged; a URL's without what it may carry of a secret.
    bool url = false;
};

constexpr std::array<ValueKey, 6> kValueKeys{{
    {"VELQUOR_MARKET_DATA_HOST", any_text,
     [](DirectConfig& c, std::string_view v) {
         c.market_data_host_override = std::string(v);
         c.reapply_overrides_to_live_fields();
     }},
    {"VELQUOR_MARKET_DATA_PORT", is_port,
     [](DirectConfig& c, std::string_view v) { c.market_data.port = *parse_port(v); }},
    {"VELQUOR_AUVREL_URL", is_http_url, [](DirectConfig& c, std::string_view v) { c.auth.auvrel_url = std::string(v); },
     true},
    {"VELQUOR_CLIENT_TYPE", any_text, [](DirectConfig& c, std::string_view v) { c.auth.client_type = std::string(v); }},
    {"VELQUOR_STREAMING_HOST", any_text,
     [](DirectConfig& c, std::string_view v) {
         c.streaming_host_override = std::string(v);
         c.reapply_overrides_to_live_fields();
     }},
    {"VELQUOR_STREAMING_PORT", is_port,
     [](DirectConfig& c, std::string_view v) {
         c.streaming_port_override = parse_port(v);
         c.reapply_overrides_to_live_fields();
     }},
}};

std::optional<std::string> trimmed_or_none(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The environment named by `key`, or `current` when the key is absent; an unknown name
// is an error that quotes the value.
template <class E>
Result<E> select_environment(const OverrideSource& source, std::string_view key,
                             std::optional<E> (*parse)(std::string_view), std::string_view expected, E current) {
    const auto value = source.lookup(key);
    if (!value) return current;
    if (const auto parsed = parse(*value)) return *parsed;
    return fail(Error::config_invalid(
        key, fmt::format("{} {}={} is not {}", source.label, key, text::debug_quote(*value), expected)));
}

}  // namespace

VoidResult apply_overrides(DirectConfig& config, const OverrideSource& source) {
    for (const ValueKey& key : kValueKeys) {
        const auto value = source.lookup(key.name);
        if (!value) continue;
        if (key.accepts(*value)) {
            key.apply(config, *value);
        } else {
            log::warn(kTarget, std::string(source.warning),
                      {{"env", std::string(key.name)}, {"value", key.url ? text::redacted_url(*value) : *value}});
        }
    }

    auto market_data = select_environment(source, kMarketDataType, parse_market_data_environment,
                                          "a market-data environment; expected \"PROD\" or \"STAGE\"",
                                          config.market_data_environment);
    if (!market_data) return fail(std::move(market_data.error()));
    config.apply_market_data_environment(*market_data);

    auto streaming = select_environment(source, kStreamingType, parse_streaming_environment,
                                        "a streaming environment; expected \"PROD\", \"STAGE\" or \"DEV\"",
                                        config.streaming_environment);
    if (!streaming) return fail(std::move(streaming.error()));
    config.streaming_environment = *streaming;
    config.streaming.hosts = config.resolve_streaming_hosts(streaming_hosts(*streaming));
    return {};
}

VoidResult apply_env_overrides(DirectConfig& config) {
    const OverrideSource source{
        "env var", "ignoring malformed env var; keeping hardcoded default", [](std::string_view key) {
            const char* raw = std::getenv(std::string(key).c_str());
            if (raw == nullptr || !text::is_valid_utf8(raw)) return std::optional<std::string>{};
            return trimmed_or_none(raw);
        }};
    return apply_overrides(config, source);
}

VoidResult apply_dotenv_overrides(DirectConfig& config, const dotenv::Pairs& pairs) {
    const OverrideSource source{
        ".env value", "ignoring malformed .env value; keeping hardcoded default", [&pairs](std::string_view key) {
            const auto raw = dotenv::lookup(pairs, key);
            return raw ? trimmed_or_none(*raw) : std::nullopt;
        }};
    return apply_overrides(config, source);
}

}  // namespace corvexa::config::env
