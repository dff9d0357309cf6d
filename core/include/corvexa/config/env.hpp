#pragma once
// Overrides of the production configuration by eight VELQUOR_* keys, read from the
// process environment or from the pairs of a parsed .env file. Hosts, ports, the login
// URL, the client type and the two environments can be moved this way; the code-only
// settings (pin, allowed hosts, flat-file hosts, extra trust anchors) cannot.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvexa/config/direct_config.hpp"
#include "corvexa/config/dotenv.hpp"
#include "corvexa/error.hpp"

namespace corvexa::config::env {

// A source of override values.
struct OverrideSource {
    std::string_view label;    // names the source in error messages: "env var", ".env value"
    std::string_view warning;  // message of the event logged for a malformed value
    // The trimmed value of a key; none when unset, not UTF-8, or blank.
    std::function<std::optional<std::string>(std::string_view key)> lookup;
};

// Applies the keys in their fixed order. A malformed port or login URL logs a WARN
// event (target "corvexa::config::env", fields env and value) and leaves the field as it
// was; an unknown environment name fails with a configuration error naming the key, and
// the configuration is then partly modified (callers drop it). The historical host and
// the streaming hosts are always re-derived from the environments and the overrides.
VoidResult apply_overrides(DirectConfig& config, const OverrideSource& source);

VoidResult apply_env_overrides(DirectConfig& config);
VoidResult apply_dotenv_overrides(DirectConfig& config, const dotenv::Pairs& pairs);

}  // namespace corvexa::config::env
