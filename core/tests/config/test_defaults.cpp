#include <gtest/gtest.h>

#include <atomic>

#include "corvexa/config/builtin.hpp"
#include "corvexa/config/direct_config.hpp"

using namespace corvexa;
using namespace corvexa::config;

namespace {

const std::string kPrimary(builtin::kStreamingHostPrimary);
const std::string kSecondary(builtin::kStreamingHostSecondary);

}  // namespace

TEST(ConfigDefaults, ProductionValues) {
    const DirectConfig c = DirectConfig::production_defaults();

    const auto& md = c.market_data;
    EXPECT_EQ(md.host, builtin::kMarketDataHostProd);
    EXPECT_EQ(md.port, 443);
    EXPECT_TRUE(md.tls);
    EXPECT_EQ(md.connect_timeout_secs, 10u);
    EXPECT_EQ(md.max_message_size, 4194304u);
    EXPECT_EQ(md.keepalive_interval_secs, 30u);
    EXPECT_EQ(md.keepalive_timeout_secs, 10u);
    EXPECT_EQ(md.stream_window_size_kb, 8192u);
    EXPECT_EQ(md.connection_window_size_kb, 16384u);
    EXPECT_EQ(md.request_timeout_secs, 300u);
    EXPECT_EQ(md.warn_on_buffered_threshold_bytes, 104857600u);
    EXPECT_EQ(md.max_concurrent_requests, std::nullopt);
    EXPECT_EQ(md.shard_concurrency, std::nullopt);
    EXPECT_EQ(md.bulk_fetch, BulkFetchPolicy::Auto);
    EXPECT_EQ(md.extra_ca_pem, "");

    const auto& s = c.streaming;
    EXPECT_EQ(s.hosts, (HostList{{kPrimary, 20000}, {kPrimary, 20001}, {kSecondary, 20000}, {kSecondary, 20001}}));
    EXPECT_EQ(s.timeout_ms, 10000u);
    EXPECT_EQ(s.ring_size, 131072u);
    EXPECT_EQ(s.ping_interval_ms, 100u);
    EXPECT_EQ(s.connect_timeout_ms, 2000u);
    EXPECT_EQ(s.io_read_slice_ms, 25u);
    EXPECT_EQ(s.keepalive_idle_secs, 5u);
    EXPECT_EQ(s.keepalive_interval_secs, 2u);
    EXPECT_EQ(s.keepalive_retries, 2u);
    EXPECT_EQ(s.park_interval_us, 1000u);
    EXPECT_EQ(s.wait_mode, WaitMode::Spin);
    EXPECT_EQ(s.consumer_cpu, std::nullopt);
    EXPECT_EQ(s.pin_sha256, builtin::kStreamingPinSha256);
    EXPECT_EQ(s.pin_sha256.size(), 64u);
    EXPECT_EQ(s.pin_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{kPrimary, kSecondary}));

    const auto& r = c.reconnect;
    const ReconnectAttemptLimits* limits = r.policy.auto_limits();
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->max_elapsed, Duration::from_secs(300));
    EXPECT_EQ(limits->stable_window, Duration::from_secs(60));
    EXPECT_EQ(limits->max_attempts, 30u);
    EXPECT_EQ(limits->max_rate_limited_attempts, 100u);
    EXPECT_EQ(limits->max_server_restart_attempts, 60u);
    EXPECT_EQ(r.wait_ms, 250u);
    EXPECT_EQ(r.wait_max_ms, 30000u);
    EXPECT_EQ(r.wait_rate_limited_ms, 130000u);
    EXPECT_EQ(r.wait_server_restart_ms, 5000u);
    EXPECT_EQ(r.replay_pace_ms, 5u);
    EXPECT_EQ(r.replay_burst_size, 50u);
    EXPECT_EQ(r.jitter, backoff::JitterMode::Full);

    EXPECT_EQ(c.retry.initial_delay, Duration::from_millis(250));
    EXPECT_EQ(c.retry.max_delay, Duration::from_secs(30));
    EXPECT_EQ(c.retry.max_elapsed, Duration::from_secs(300));
    EXPECT_EQ(c.retry.max_attempts, 20u);
    EXPECT_TRUE(c.retry.jitter);

    const auto& f = c.flatfiles;
    EXPECT_EQ(f.initial_backoff, Duration::from_secs(1));
    EXPECT_EQ(f.max_backoff, Duration::from_secs(30));
    EXPECT_EQ(f.connect_timeout_secs, 10u);
    EXPECT_EQ(f.read_timeout_secs, 60u);
    EXPECT_EQ(f.max_attempts, 10u);
    EXPECT_TRUE(f.jitter);
    EXPECT_EQ(f.hosts, (HostList{{kPrimary, 12000}, {kPrimary, 12001}, {kSecondary, 12000}, {kSecondary, 12001}}));

    EXPECT_TRUE(c.auth.auvrel_url.starts_with("https://"));
    EXPECT_TRUE(c.auth.auvrel_url.ends_with("/identity/terminal/auth_user"));
    EXPECT_EQ(c.auth.client_type, "cx-corvexa");
    EXPECT_EQ(c.auth.terminal_key, "7b3e9d02-6a1c-4f8b-b2d7-53c0e8a91f46");

    EXPECT_EQ(c.runtime.worker_threads, std::nullopt);
    EXPECT_EQ(c.metrics_port, std::nullopt);
    EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Prod);
    EXPECT_EQ(c.streaming_environment, StreamingEnvironment::Prod);
    EXPECT_EQ(c.market_data_host_override, std::nullopt);
    EXPECT_EQ(c.streaming_host_override, std::nullopt);
    EXPECT_EQ(c.streaming_port_override, std::nullopt);
    EXPECT_EQ(c.streaming_hosts_override, std::nullopt);
}

TEST(ConfigEnvironments, HostLists) {
    EXPECT_EQ(streaming_hosts(StreamingEnvironment::Prod), StreamingConfig::production_defaults().hosts);
    EXPECT_EQ(streaming_hosts(StreamingEnvironment::Stage), (HostList{{kPrimary, 20100}}));
    EXPECT_EQ(streaming_hosts(StreamingEnvironment::Dev), (HostList{{kPrimary, 20200}}));
    EXPECT_EQ(market_data_host(MarketDataEnvironment::Prod), builtin::kMarketDataHostProd);
    EXPECT_EQ(market_data_host(MarketDataEnvironment::Stage), builtin::kMarketDataHostStage);
    EXPECT_NE(builtin::kMarketDataHostProd, builtin::kMarketDataHostStage);
}

TEST(ConfigEnums, ParseFoldsAsciiWithoutTrimming) {
    EXPECT_EQ(parse_wait_mode("BusySpin"), WaitMode::BusySpin);
    EXPECT_EQ(parse_wait_mode("spin"), WaitMode::Spin);
    EXPECT_EQ(parse_wait_mode("PARK"), WaitMode::Park);
    EXPECT_EQ(parse_wait_mode("backoff"), WaitMode::Backoff);
    EXPECT_EQ(parse_wait_mode("spin "), std::nullopt);
    EXPECT_EQ(parse_wait_mode(" spin"), std::nullopt);
    EXPECT_EQ(parse_wait_mode("busy_spin"), std::nullopt);
    EXPECT_EQ(parse_wait_mode(""), std::nullopt);
    EXPECT_EQ(parse_bulk_fetch_policy("OFF"), BulkFetchPolicy::Off);
    EXPECT_EQ(parse_bulk_fetch_policy("Auto"), BulkFetchPolicy::Auto);
    EXPECT_EQ(parse_bulk_fetch_policy("off\n"), std::nullopt);
    EXPECT_EQ(parse_bulk_fetch_policy(""), std::nullopt);
    // Only ASCII letters fold: the Kelvin sign does not become "k".
    EXPECT_EQ(parse_wait_mode("bac\u212aoff"), std::nullopt);

    for (WaitMode m : {WaitMode::Spin, WaitMode::BusySpin, WaitMode::Park, WaitMode::Backoff})
        EXPECT_EQ(parse_wait_mode(text_form(m)), m);
    EXPECT_EQ(text_form(WaitMode::BusySpin), "busyspin");
    EXPECT_EQ(text_form(BulkFetchPolicy::Off), "off");
}

TEST(ConfigEnums, EnvironmentsTrimUnicodeAndFoldToCapitals) {
    EXPECT_EQ(parse_market_data_environment("  prod  "), MarketDataEnvironment::Prod);
    EXPECT_EQ(parse_market_data_environment("\u00a0stage\n"), MarketDataEnvironment::Stage);
    EXPECT_EQ(parse_market_data_environment("DEV"), std::nullopt);
    EXPECT_EQ(parse_market_data_environment("   "), std::nullopt);
    EXPECT_EQ(parse_market_data_environment(""), std::nullopt);
    EXPECT_EQ(parse_market_data_environment("pro d"), std::nullopt);
    EXPECT_EQ(parse_streaming_environment("dev"), StreamingEnvironment::Dev);
    EXPECT_EQ(parse_streaming_environment("Dev"), StreamingEnvironment::Dev);
    EXPECT_EQ(parse_streaming_environment(" Stage\t"), StreamingEnvironment::Stage);
    EXPECT_EQ(parse_streaming_environment("qa"), std::nullopt);
    EXPECT_EQ(text_form(MarketDataEnvironment::Stage), "STAGE");
    EXPECT_EQ(text_form(StreamingEnvironment::Dev), "DEV");
}

TEST(ConfigEnvironments, MarketDataHostOverrideSurvivesASwitch) {
    DirectConfig c = DirectConfig::production_defaults();
    c.apply_market_data_environment(MarketDataEnvironment::Stage);
    EXPECT_EQ(c.market_data.host, builtin::kMarketDataHostStage);

    c.market_data_host_override = "orva.internal";
    c.market_data.port = 8443;
    c.apply_market_data_environment(MarketDataEnvironment::Prod);
    c.apply_market_data_environment(MarketDataEnvironment::Stage);
    EXPECT_EQ(c.market_data.host, "orva.internal");
    EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Stage);
    EXPECT_EQ(c.market_data.port, 8443);
    EXPECT_EQ(c.streaming.hosts, streaming_hosts(StreamingEnvironment::Prod));
}

TEST(ConfigEnvironments, ResolveStreamingHostsTouchesOnlyTheFirstEntry) {
    DirectConfig c = DirectConfig::production_defaults();
    c.streaming_host_override = "kesta.internal";
    c.streaming_port_override = 9999;
    const HostList resolved = c.resolve_streaming_hosts(streaming_hosts(StreamingEnvironment::Prod));
    EXPECT_EQ(resolved, (HostList{{"kesta.internal", 9999}, {kPrimary, 20001}, {kSecondary, 20000}, {kSecondary, 20001}}));
    EXPECT_EQ(c.streaming.hosts, streaming_hosts(StreamingEnvironment::Prod));  // not modified

    c.streaming_hosts_override = HostList{};
    EXPECT_EQ(c.resolve_streaming_hosts(streaming_hosts(StreamingEnvironment::Prod)), HostList{});

    c.streaming_hosts_override = HostList{{"a", 1}, {"b", 2}};
    EXPECT_EQ(c.resolve_streaming_hosts(streaming_hosts(StreamingEnvironment::Dev)),
              (HostList{{"kesta.internal", 9999}, {"b", 2}}));
}

TEST(ConfigEnvironments, ReapplyRebuildsBothLiveFields) {
    DirectConfig c = DirectConfig::production_defaults();
    c.market_data_environment = MarketDataEnvironment::Stage;
    c.streaming_environment = StreamingEnvironment::Dev;
    c.streaming_port_override = 1234;
    c.market_data.host = "stale";
    c.streaming.hosts = {{"stale", 1}};
    c.reapply_overrides_to_live_fields();
    EXPECT_EQ(c.market_data.host, builtin::kMarketDataHostStage);
    EXPECT_EQ(c.streaming.hosts, (HostList{{kPrimary, 1234}}));
}

TEST(ConfigReconnect, CopiesShareTheCustomCallable) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    DirectConfig c = DirectConfig::production_defaults();
    c.reconnect.policy = ReconnectPolicy::custom([calls](kvbe::RemoveReason reason, std::uint32_t attempt) {
        ++*calls;
        return reason == kvbe::RemoveReason::ServerRestarting ? std::optional(Duration::from_millis(attempt))
                                                               : std::nullopt;
    });
    const DirectConfig copy = c;
    const auto* a = std::get_if<ReconnectPolicy::Custom>(&c.reconnect.policy.v);
    const auto* b = std::get_if<ReconnectPolicy::Custom>(&copy.reconnect.policy.v);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->callback.get(), b->callback.get());
    EXPECT_EQ((*b->callback)(kvbe::RemoveReason::ServerRestarting, 7), Duration::from_millis(7));
    EXPECT_EQ((*b->callback)(kvbe::RemoveReason::TimedOut, 1), std::nullopt);
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(copy.reconnect.policy.auto_limits(), nullptr);
}

TEST(ConfigDelays, PoliciesReadTheirOwnSettings) {
    RetryPolicy retry;
    retry.jitter = false;
    EXPECT_EQ(retry.delay_for_attempt(0), Duration::zero());
    EXPECT_EQ(retry.delay_for_attempt(1), Duration::from_millis(250));
    EXPECT_EQ(retry.delay_for_attempt(3), Duration::from_secs(1));
    EXPECT_EQ(retry.delay_for_attempt(9), Duration::from_secs(30));

    FlatFilesConfig flat;
    flat.jitter = false;
    EXPECT_EQ(flat.delay_for_attempt(2), Duration::from_secs(2));
    EXPECT_EQ(flat.delay_for_attempt(40), Duration::from_secs(30));
    flat.jitter = true;
    for (std::uint32_t attempt = 1; attempt < 8; ++attempt) EXPECT_LE(flat.delay_for_attempt(attempt), flat.max_backoff);
}
