#pragma once
// The one configuration record of the core library. A plain value: clients take it by
// value and keep their own copy, so changing a configuration after a client was built
// does not affect that client.
//
// Values come, in order, from production_defaults, then VELQUOR_* overrides from the
// process environment or a .env file (config/env.hpp), then single-field changes by the
// binding, and finally validate(), which every client runs again when it connects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvexa/config/auth.hpp"
#include "corvexa/config/environment.hpp"
#include "corvexa/config/flatfiles.hpp"
#include "corvexa/config/market_data.hpp"
#include "corvexa/config/reconnect.hpp"
#include "corvexa/config/retry.hpp"
#include "corvexa/config/runtime.hpp"
#include "corvexa/config/streaming.hpp"
#include "corvexa/error.hpp"

namespace corvexa::config {

struct DirectConfig {
    MarketDataConfig market_data;
    StreamingConfig streaming;
    ReconnectConfig reconnect;
    RetryPolicy retry;
    FlatFilesConfig flatfiles;
    AuthConfig auth;
    RuntimeConfig runtime;
    // A metrics-exporter port; no exporter exists, so setting it only logs a warning at
    // connect.
    std::optional<std::uint16_t> metrics_port;
    MarketDataEnvironment market_data_environment = MarketDataEnvironment::Prod;
    StreamingEnvironment streaming_environment = StreamingEnvironment::Prod;

    // Explicit hosts and ports. They survive a change of environment: market_data.host
    // and streaming.hosts are rebuilt from the environments and these. Whoever writes one
    // of them calls reapply_overrides_to_live_fields() right after.
    std::optional<std::string> market_data_host_override;  // wins over the environment's host
    std::optional<std::string> streaming_host_override;    // host of the first streaming entry
    std::optional<std::uint16_t> streaming_port_override;  // port of the first streaming entry
    std::optional<HostList> streaming_hosts_override;      // replaces the environment's list

    // The production configuration: both environments PROD, every override and optional
    // count absent. Reads no environment variable.
    static DirectConfig production_defaults();

    // Production defaults, then the VELQUOR_* variables of the process environment, then
    // validate().
    static Result<DirectConfig> try_production();
    // Production defaults, then the VELQUOR_* keys of one .env file, then validate(). The
    // process environment is not read. The file's text is wiped before it is released.
    static Result<DirectConfig> from_dotenv(std::string_view path);

    // Records E and sets market_data.host from the host override or E's host. Port and
    // TLS are left alone.
    void apply_market_data_environment(MarketDataEnvironment e);
    // The given environment list (or a copy of streaming_hosts_override, which replaces
    // it) with the host and port overrides applied to its first entry. An empty list
    // stays empty. Does not modify the configuration.
    HostList resolve_streaming_hosts(HostList environment_hosts) const;
    // Rebuilds market_data.host and streaming.hosts from the current environments and the
    // overrides.
    void reapply_overrides_to_live_fields();

    // Range-checks and normalises the configuration; the first failed rule decides and
    // its key is the error's field. Consumes the configuration: validate a copy to keep
    // the original.
    Result<DirectConfig> validate() &&;

    // Switch one environment and validate the result. Both expect a configuration that
    // has already passed validation.
    Result<DirectConfig> with_streaming_environment(StreamingEnvironment e) &&;
    Result<DirectConfig> with_market_data_environment(MarketDataEnvironment e) &&;
};

}  // namespace corvexa::config
