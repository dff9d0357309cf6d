#include "corvexa/config/direct_config.hpp"

#include "corvexa/config/dotenv.hpp"
#include "corvexa/config/env.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::config {

DirectConfig DirectConfig::production_defaults() {
    DirectConfig c;
    c.streaming = StreamingConfig::production_defaults();
    c.auth = AuthConfig::production_defaults();
    c.market_data.host = std::string(market_data_host(MarketDataEnvironment::Prod));
    return c;
}

void DirectConfig::apply_market_data_environment(MarketDataEnvironment e) {
    market_data_environment = e;
    market_data.host = market_data_host_override ? *market_data_host_override : std::string(market_data_host(e));
}

HostList DirectConfig::resolve_streaming_hosts(HostList environment_hosts) const {
    HostList hosts = std::move(environment_hosts);
    if (streaming_hosts_override) hosts = *streaming_hosts_override;
    if (!hosts.empty()) {
        if (streaming_host_override) hosts.front().first = *streaming_host_override;
        if (streaming_port_override) hosts.front().second = *streaming_port_override;
    }
    return hosts;
}

void DirectConfig::reapply_overrides_to_live_fields() {
    apply_market_data_environment(market_data_environment);
    streaming.hosts = resolve_streaming_hosts(streaming_hosts(streaming_environment));
}

Result<DirectConfig> DirectConfig::with_streaming_environment(StreamingEnvironment e) && {
    streaming_environment = e;
    streaming.hosts = resolve_streaming_hosts(streaming_hosts(e));
    return std::move(*this).validate();
}

Result<DirectConfig> DirectConfig::with_market_data_environment(MarketDataEnvironment e) && {
    apply_market_data_environment(e);
    return std::move(*this).validate();
}

Result<DirectConfig> DirectConfig::try_production() {
    DirectConfig c = production_defaults();
    if (auto r = env::apply_env_overrides(c); !r) return fail(std::move(r.error()));
    return std::move(c).validate();
}

Result<DirectConfig> DirectConfig::from_dotenv(std::string_view path) {
    DirectConfig c = production_defaults();
    // The file may also hold credentials: its text stays in a wiping buffer, and the
    // parsed pairs point into it, so both go out of scope together on every path.
    auto text = util::read_secret_file(path, ".env file");
    if (!text) return fail(std::move(text.error()));
    const dotenv::Pairs pairs = dotenv::parse(text->view());
    if (auto r = env::apply_dotenv_overrides(c, pairs); !r) return fail(std::move(r.error()));
    return std::move(c).validate();
}

}  // namespace corvexa::config
