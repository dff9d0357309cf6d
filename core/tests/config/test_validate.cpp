#include <gtest/gtest.h>

#include <functional>

#include "corvexa/config/builtin.hpp"
#include "corvexa/config/direct_config.hpp"

using namespace corvexa;
using namespace corvexa::config;

namespace {

using Mutation = std::function<void(DirectConfig&)>;

DirectConfig defaults() { return DirectConfig::production_defaults(); }

std::string field_of(const Error& e) {
    const auto* c = e.get_if<Error::Config>();
    if (c == nullptr) return "<not a config error>";
    if (const auto* r = std::get_if<ConfigErrorKind::OutOfRange>(&c->kind.v)) return r->field;
    if (const auto* i = std::get_if<ConfigErrorKind::InvalidValue>(&c->kind.v)) return i->field;
    return "<other kind>";
}

std::string message_of(const Error& e) {
    const auto* c = e.get_if<Error::Config>();
    return c ? c->message : e.display();
}

// One way to break each rule, in rule order. Cases in the same group touch the same
// fields, so they are not combined with each other.
struct RuleCase {
    const char* name;
    int group;
    Mutation mutate;
    const char* field;
    const char* message;
};

const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> cases = {
        {"timeout low", 0, [](DirectConfig& c) { c.streaming.timeout_ms = 99; }, "streaming.timeout_ms",
         "streaming.timeout_ms: value 99 outside range [100, 60000]"},
        {"connect timeout low", 0, [](DirectConfig& c) { c.streaming.connect_timeout_ms = 999; },
         "streaming.connect_timeout_ms", "streaming.connect_timeout_ms: value 999 outside range [1000, 60000]"},
        {"ping high", 0, [](DirectConfig& c) { c.streaming.ping_interval_ms = 300001; }, "streaming.ping_interval_ms",
         "streaming.ping_interval_ms: value 300001 outside range [100, 300000]"},
        {"read slice low", 0, [](DirectConfig& c) { c.streaming.io_read_slice_ms = 9; }, "streaming.io_read_slice_ms",
         "streaming.io_read_slice_ms: value 9 outside range [10, 500]"},
        {"keepalive idle zero", 0, [](DirectConfig& c) { c.streaming.keepalive_idle_secs = 0; },
         "streaming.keepalive_idle_secs", "streaming.keepalive_idle_secs: value 0 outside range [1, 7200]"},
        {"keepalive interval high", 0, [](DirectConfig& c) { c.streaming.keepalive_interval_secs = 76; },
         "streaming.keepalive_interval_secs", "streaming.keepalive_interval_secs: value 76 outside range [1, 75]"},
        {"keepalive retries high", 0, [](DirectConfig& c) { c.streaming.keepalive_retries = 11; },
         "streaming.keepalive_retries", "streaming.keepalive_retries: value 11 outside range [1, 10]"},
        {"park low", 0, [](DirectConfig& c) { c.streaming.park_interval_us = 49; }, "streaming.park_interval_us",
         "streaming.park_interval_us: value 49 outside range [50, 1000000]"},
        {"burst zero", 0, [](DirectConfig& c) { c.reconnect.replay_burst_size = 0; }, "reconnect.replay_burst_size",
         "reconnect.replay_burst_size: replay_burst_size must be at least 1"},
        {"wait zero", 1, [](DirectConfig& c) { c.reconnect.wait_ms = 0; }, "reconnect.wait_ms",
         "reconnect.wait_ms: value 0 outside range [1, 600000]"},
        {"wait max high", 1, [](DirectConfig& c) { c.reconnect.wait_max_ms = 600001; }, "reconnect.wait_max_ms",
         "reconnect.wait_max_ms: value 600001 outside range [1, 600000]"},
        {"wait max below wait", 1,
         [](DirectConfig& c) {
             c.reconnect.wait_ms = 500;
             c.reconnect.wait_max_ms = 499;
         },
         "reconnect.wait_max_ms", "reconnect.wait_max_ms: wait_max_ms (499) must be >= wait_ms (500)"},
        {"rate limited high", 0, [](DirectConfig& c) { c.reconnect.wait_rate_limited_ms = 3600001; },
         "reconnect.wait_rate_limited_ms", "reconnect.wait_rate_limited_ms: value 3600001 outside range [1, 3600000]"},
        {"server restart zero", 0, [](DirectConfig& c) { c.reconnect.wait_server_restart_ms = 0; },
         "reconnect.wait_server_restart_ms", "reconnect.wait_server_restart_ms: value 0 outside range [1, 600000]"},
        {"replay pace high", 0, [](DirectConfig& c) { c.reconnect.replay_pace_ms = 60001; },
         "reconnect.replay_pace_ms", "reconnect.replay_pace_ms: value 60001 outside range [0, 60000]"},
        {"max attempts zero", 2, [](DirectConfig& c) { c.reconnect.policy.auto_limits()->max_attempts = 0; },
         "reconnect.max_attempts", "reconnect.max_attempts: value 0 outside range [1, 100000]"},
        {"rate limited attempts high", 2,
         [](DirectConfig& c) { c.reconnect.policy.auto_limits()->max_rate_limited_attempts = 100001; },
         "reconnect.max_rate_limited_attempts",
         "reconnect.max_rate_limited_attempts: value 100001 outside range [1, 100000]"},
        {"server restart attempts zero", 2,
         [](DirectConfig& c) { c.reconnect.policy.auto_limits()->max_server_restart_attempts = 0; },
         "reconnect.max_server_restart_attempts",
         "reconnect.max_server_restart_attempts: value 0 outside range [1, 100000]"},
        {"zero initial delay with retries", 3,
         [](DirectConfig& c) {
             c.retry.max_attempts = 5;
             c.retry.initial_delay = Duration::zero();
         },
         "retry.initial_delay", "retry.initial_delay: initial_delay must be non-zero when max_attempts > 1"},
        {"zero attempts", 3, [](DirectConfig& c) { c.retry.max_attempts = 0; }, "retry.max_attempts",
         "retry.max_attempts: max_attempts must be at least 1"},
        {"max delay below initial", 3,
         [](DirectConfig& c) {
             c.retry.initial_delay = Duration::from_millis(250);
             c.retry.max_delay = Duration::from_millis(100);
         },
         "retry.max_delay", "retry.max_delay: max_delay (100ms) must be >= initial_delay (250ms)"},
        {"blank streaming host", 4, [](DirectConfig& c) { c.streaming.hosts[1].first = " \t\u3000"; },
         "streaming.hosts", "streaming.hosts: each streaming host must be non-empty"},
        {"zero streaming port", 4, [](DirectConfig& c) { c.streaming.hosts[2] = {"  kesta.test ", 0}; },
         "streaming.hosts", "streaming.hosts: streaming host 'kesta.test' has a zero port"},
        {"ring not a power of two", 0, [](DirectConfig& c) { c.streaming.ring_size = 100; }, "streaming.ring_size",
         "streaming.ring_size: ring_size 100 must be a power of two; nearest valid value is 128"},
        {"zero port", 0, [](DirectConfig& c) { c.market_data.port = 0; }, "market_data.port",
         "market_data.port: port must be non-zero"},
        {"blank host", 0, [](DirectConfig& c) { c.market_data.host = "  \n"; }, "market_data.host",
         "market_data.host: host must be non-empty"},
        {"md connect timeout high", 0, [](DirectConfig& c) { c.market_data.connect_timeout_secs = 301; },
         "market_data.connect_timeout_secs", "market_data.connect_timeout_secs: value 301 outside range [1, 300]"},
        {"message size high", 0, [](DirectConfig& c) { c.market_data.max_message_size = 67108865; },
         "market_data.max_message_size", "market_data.max_message_size: value 67108865 outside range [1, 67108864]"},
        {"ff attempts zero", 5, [](DirectConfig& c) { c.flatfiles.max_attempts = 0; }, "flatfiles.max_attempts",
         "flatfiles.max_attempts: value 0 outside range [1, 100]"},
        {"ff zero initial backoff", 5,
         [](DirectConfig& c) {
             c.flatfiles.max_attempts = 2;
             c.flatfiles.initial_backoff = Duration::zero();
         },
         "flatfiles.initial_backoff",
         "flatfiles.initial_backoff: initial_backoff must be non-zero when max_attempts > 1"},
        {"ff max below initial", 5,
         [](DirectConfig& c) {
             c.flatfiles.initial_backoff = Duration{1, 500'000'000};
             c.flatfiles.max_backoff = Duration::from_secs(1);
         },
         "flatfiles.max_backoff", "flatfiles.max_backoff: max_backoff (1s) must be >= initial_backoff (1.5s)"},
        {"ff connect timeout zero", 0, [](DirectConfig& c) { c.flatfiles.connect_timeout_secs = 0; },
         "flatfiles.connect_timeout_secs", "flatfiles.connect_timeout_secs: value 0 outside range [1, 300]"},
        {"ff read timeout high", 0, [](DirectConfig& c) { c.flatfiles.read_timeout_secs = 3601; },
         "flatfiles.read_timeout_secs", "flatfiles.read_timeout_secs: value 3601 outside range [1, 3600]"},
        {"too many concurrent requests", 0, [](DirectConfig& c) { c.market_data.max_concurrent_requests = 1025; },
         "market_data.max_concurrent_requests",
         "market_data.max_concurrent_requests: value 1025 outside range [1, 1024]"},
        {"too many worker threads", 0, [](DirectConfig& c) { c.runtime.worker_threads = 1025; },
         "runtime.worker_threads", "runtime.worker_threads: value 1025 outside range [0, 1024]"},
        {"consumer cpu too high", 0, [](DirectConfig& c) { c.streaming.consumer_cpu = 4096; },
         "streaming.consumer_cpu", "streaming.consumer_cpu: value 4096 outside range [0, 4095]"},
    };
    return cases;
}

void expect_failure(const Result<DirectConfig>& r, const std::string& field, const std::string& message,
                    const std::string& name) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(field_of(r.error()), field) << name;
    EXPECT_EQ(message_of(r.error()), message) << name;
}

}  // namespace

TEST(ConfigValidate, EachRuleReportsItsKeyAndText) {
    for (const RuleCase& rc : rule_cases()) {
        DirectConfig c = defaults();
        rc.mutate(c);
        expect_failure(std::move(c).validate(), rc.field, rc.message, rc.name);
    }
}

TEST(ConfigValidate, EarlierRuleWinsOverEveryLaterOne) {
    const auto& cases = rule_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        DirectConfig c = defaults();
        // Break the later rules first so that rule i's own mutation has the last word.
        for (std::size_t j = cases.size(); j-- > i + 1;)
            if (cases[j].group == 0 || cases[j].group != cases[i].group) cases[j].mutate(c);
        cases[i].mutate(c);
        expect_failure(std::move(c).validate(), cases[i].field, cases[i].message, cases[i].name);
    }
}

TEST(ConfigValidate, TheStreamingClientChecksTheSameRangesUnderItsOwnKeys) {
    std::size_t ranged = 0;
    for (const RuleCase& rc : rule_cases()) {
        DirectConfig c = defaults();
        rc.mutate(c);
        const auto client = check_streaming_ranges(c.streaming, RangeKeys::Client);
        if (!client) continue;
        ++ranged;
        std::string key(rc.field);
        key.replace(0, std::string_view("streaming.").size(), key == "streaming.timeout_ms" ? "kesta.read_" : "kesta.");
        std::string text(rc.message);
        text.replace(0, std::string_view(rc.field).size(), key);
        EXPECT_EQ(field_of(*client), key) << rc.name;
        EXPECT_EQ(message_of(*client), text) << rc.name;
    }
    EXPECT_EQ(ranged, 8u);
    EXPECT_FALSE(check_streaming_ranges(defaults().streaming, RangeKeys::Client));
}

TEST(ConfigValidate, RetryAttemptsAgainstZeroInitialDelay) {
    struct Case { std::uint32_t attempts; const char* field; };
    for (const Case& k : {Case{0, "retry.max_attempts"}, Case{1, nullptr}, Case{2, "retry.initial_delay"},
                          Case{5, "retry.initial_delay"}}) {
        DirectConfig c = defaults();
        c.retry.max_attempts = k.attempts;
        c.retry.initial_delay = Duration::zero();
        auto r = std::move(c).validate();
        if (k.field == nullptr)
            EXPECT_TRUE(r.has_value()) << k.attempts;
        else
            EXPECT_EQ(r ? std::string("<passed>") : field_of(r.error()), k.field) << k.attempts;
    }
    DirectConfig c = defaults();
    c.flatfiles.max_attempts = 1;
    c.flatfiles.initial_backoff = Duration::zero();
    EXPECT_TRUE(std::move(c).validate().has_value());
}

TEST(ConfigValidate, BoundsAreInclusive) {
    const std::vector<std::pair<const char*, Mutation>> passing = {
        {"timeout 100", [](DirectConfig& c) { c.streaming.timeout_ms = 100; }},
        {"timeout 60000", [](DirectConfig& c) { c.streaming.timeout_ms = 60000; }},
        {"replay pace 0", [](DirectConfig& c) { c.reconnect.replay_pace_ms = 0; }},
        {"message size 64 MiB", [](DirectConfig& c) { c.market_data.max_message_size = 67108864; }},
        {"wait max equal to wait", [](DirectConfig& c) { c.reconnect.wait_max_ms = c.reconnect.wait_ms = 700; }},
        {"max delay equal to initial", [](DirectConfig& c) { c.retry.max_delay = c.retry.initial_delay; }},
        {"ring 64", [](DirectConfig& c) { c.streaming.ring_size = 64; }},
        {"ring 2^24", [](DirectConfig& c) { c.streaming.ring_size = 16777216; }},
        {"rate limited 3600000", [](DirectConfig& c) { c.reconnect.wait_rate_limited_ms = 3600000; }},
        {"ff read timeout 3600", [](DirectConfig& c) { c.flatfiles.read_timeout_secs = 3600; }},
        {"ff attempts 100", [](DirectConfig& c) { c.flatfiles.max_attempts = 100; }},
        {"manual ignores attempt limits",
         [](DirectConfig& c) { c.reconnect.policy = ReconnectPolicy::manual(); }},
        {"empty streaming list", [](DirectConfig& c) { c.streaming.hosts.clear(); }},
        {"1024 concurrent requests", [](DirectConfig& c) { c.market_data.max_concurrent_requests = 1024; }},
        {"0 worker threads", [](DirectConfig& c) { c.runtime.worker_threads = 0; }},
        {"1024 worker threads", [](DirectConfig& c) { c.runtime.worker_threads = 1024; }},
        {"cpu 4095", [](DirectConfig& c) { c.streaming.consumer_cpu = 4095; }},
    };
    for (const auto& [name, mutate] : passing) {
        DirectConfig c = defaults();
        mutate(c);
        auto r = std::move(c).validate();
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().display());
    }
}

TEST(ConfigValidate, RingSizeTexts) {
    struct Case { std::size_t n; const char* message; };
    for (const Case& k : {
             Case{0, "streaming.ring_size: ring_size 0 is below the minimum of 64"},
             Case{63, "streaming.ring_size: ring_size 63 is below the minimum of 64"},
             Case{16777217, "streaming.ring_size: ring_size 16777217 is above the maximum of 16777216"},
             Case{65, "streaming.ring_size: ring_size 65 must be a power of two; nearest valid value is 128"},
             Case{1000, "streaming.ring_size: ring_size 1000 must be a power of two; nearest valid value is 1024"},
         }) {
        DirectConfig c = defaults();
        c.streaming.ring_size = k.n;
        expect_failure(std::move(c).validate(), "streaming.ring_size", k.message, std::to_string(k.n));
    }
}

TEST(ConfigValidate, HugeValuesReportedAsLargestSigned) {
    DirectConfig c = defaults();
    c.streaming.timeout_ms = UINT64_MAX;
    expect_failure(std::move(c).validate(), "streaming.timeout_ms",
                   "streaming.timeout_ms: value 9223372036854775807 outside range [100, 60000]", "u64 max");
}

TEST(ConfigValidate, ProductionDefaultsPassUnchanged) {
    const DirectConfig before = defaults();
    auto r = DirectConfig(before).validate();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->market_data.stream_window_size_kb, before.market_data.stream_window_size_kb);
    EXPECT_EQ(r->market_data.connection_window_size_kb, before.market_data.connection_window_size_kb);
    EXPECT_EQ(r->market_data.max_concurrent_requests, std::nullopt);
    EXPECT_EQ(r->market_data.shard_concurrency, std::nullopt);
    EXPECT_EQ(r->market_data.host, before.market_data.host);
    EXPECT_EQ(r->streaming.hosts, before.streaming.hosts);
}

TEST(ConfigValidate, NormalisesWindowsAndCounts) {
    struct Case { std::uint64_t in, out; };
    for (const Case& k : {Case{0, 64}, Case{10, 64}, Case{64, 64}, Case{65, 65}, Case{2097150, 2097150},
                          Case{2097151, 2097151}, Case{4000000, 2097151}, Case{UINT64_MAX, 2097151}}) {
        DirectConfig c = defaults();
        c.market_data.stream_window_size_kb = k.in;
        c.market_data.connection_window_size_kb = k.in;
        auto r = std::move(c).validate();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->market_data.stream_window_size_kb, k.out) << k.in;
        EXPECT_EQ(r->market_data.connection_window_size_kb, k.out) << k.in;
    }

    DirectConfig c = defaults();
    c.market_data.max_concurrent_requests = 0;
    c.market_data.shard_concurrency = 0;
    auto r = std::move(c).validate();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->market_data.max_concurrent_requests, 1u);
    EXPECT_EQ(r->market_data.shard_concurrency, 1u);

    // Normalisation runs before the historical checks, so a zero count is not reported.
    DirectConfig zero = defaults();
    zero.market_data.max_concurrent_requests = 0;
    zero.market_data.port = 0;
    EXPECT_EQ(field_of(std::move(zero).validate().error()), "market_data.port");
}

TEST(ConfigValidate, TrimsHosts) {
    DirectConfig c = defaults();
    c.market_data.host = " \torva.test\u00a0\n";
    c.streaming.hosts = {{"  a.test", 1}, {"b.test\r\n", 2}};
    auto r = std::move(c).validate();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->market_data.host, "orva.test");
    EXPECT_EQ(r->streaming.hosts, (HostList{{"a.test", 1}, {"b.test", 2}}));
}

TEST(ConfigValidate, BlankStreamingHostStopsBeforeLaterEntries) {
    DirectConfig c = defaults();
    c.streaming.hosts = {{"ok", 1}, {"  ", 2}, {"zero", 0}};
    expect_failure(std::move(c).validate(), "streaming.hosts", "streaming.hosts: each streaming host must be non-empty",
                   "blank before zero port");
}

TEST(ConfigEnvironmentSwitch, StreamingDevKeepsTheHistoricalSide) {
    auto base = defaults().validate();
    ASSERT_TRUE(base.has_value());
    const std::string md_host = base->market_data.host;
    auto r = DirectConfig(*base).with_streaming_environment(StreamingEnvironment::Dev);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->streaming_environment, StreamingEnvironment::Dev);
    EXPECT_EQ(r->streaming.hosts, (HostList{{std::string(builtin::kStreamingHostPrimary), 20200}}));
    EXPECT_EQ(r->market_data.host, md_host);
    EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Prod);
}

TEST(ConfigEnvironmentSwitch, MarketDataStageKeepsTheStreamingSide) {
    auto base = defaults().validate();
    ASSERT_TRUE(base.has_value());
    auto r = DirectConfig(*base).with_market_data_environment(MarketDataEnvironment::Stage);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Stage);
    EXPECT_EQ(r->market_data.host, builtin::kMarketDataHostStage);
    EXPECT_EQ(r->streaming.hosts, base->streaming.hosts);
    EXPECT_EQ(r->streaming_environment, StreamingEnvironment::Prod);
}
