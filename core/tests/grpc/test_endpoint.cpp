// Endpoint settings: the URI every call is addressed to and the tuning from configuration.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvexa/config/market_data.hpp"
#include "corvexa/grpc/channel.hpp"
#include "corvexa/version.hpp"
#include "grpc/call_state.hpp"

using namespace corvexa;
using namespace corvexa::grpc;

TEST(Endpoint, UriAndAuthority) {
    EXPECT_EQ(endpoint_uri("h.example", 443, true), "https://h.example:443");
    EXPECT_EQ(endpoint_uri("127.0.0.1", 80, false), "http://127.0.0.1:80");
    EXPECT_EQ(endpoint_uri("::1", 8443, true), "https://[::1]:8443");  // bracketed in the URI only
    auto ep = build_endpoint(endpoint_uri("::1", 8443, true), ChannelTuning{}, Duration::from_secs(10));
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->authority, "[::1]:8443");
    EXPECT_EQ(ep->user_agent, "corvexa-grpc/" CORVEXA_VERSION);
    for (const char* bad : {"https://bad host:443", "https://::1:443", "no-scheme", "https://:443", "https://h:4x3"}) {
        auto r = build_endpoint(bad, ChannelTuning{}, std::nullopt);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), fmt::format("invalid method path {:?}: invalid URI", bad));
    }
}

TEST(Endpoint, TuningFromConfiguration) {
    config::MarketDataConfig md;
    EXPECT_EQ(ChannelTuning::from_config(md).stream_window, 8'388'608u);
    EXPECT_EQ(ChannelTuning::from_config(md).connection_window, 16'777'216u);
    md.keepalive_interval_secs = 0;
    md.keepalive_timeout_secs = 0;
    md.stream_window_size_kb = 64;
    md.connection_window_size_kb = 2'097'151;
    const auto t = ChannelTuning::from_config(md);
    EXPECT_EQ(t.keepalive_interval, Duration::from_secs(1));
    EXPECT_EQ(t.keepalive_timeout, Duration::from_secs(1));
    EXPECT_EQ(t.stream_window, 65'536u);
    EXPECT_EQ(t.connection_window, 2'147'482'624u);
    md.stream_window_size_kb = UINT64_MAX;
    EXPECT_EQ(ChannelTuning::from_config(md).stream_window, UINT32_MAX);
}

TEST(Endpoint, GrpcTimeoutHeader) {
    EXPECT_EQ(detail::grpc_timeout_value(Duration::from_millis(1500)), "1500000u");
    EXPECT_EQ(detail::grpc_timeout_value(Duration::from_secs(200)), "200000m");
    EXPECT_EQ(detail::grpc_timeout_value(Duration::from_nanos(5)), "5n");
    EXPECT_EQ(detail::grpc_timeout_value(Duration::max()), "99999999H");
}
