#include <gtest/gtest.h>

#include "corvexa/config/direct_config.hpp"
#include "corvexa/observability/exporter.hpp"
#include "corvexa/observability/log.hpp"

using namespace corvexa;

TEST(MetricsExporter, ConfiguredPortOnlyWarns) {
    auto config = config::DirectConfig::production_defaults();
    {
        log::Capture cap;
        EXPECT_TRUE(observability::try_install_exporter(config.metrics_port).has_value());
        EXPECT_EQ(cap.count(log::Level::Warn, "corvexa::observability"), 0u);
    }
    config.metrics_port = 9000;
    log::Capture cap;
    EXPECT_TRUE(observability::try_install_exporter(config.metrics_port).has_value());
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "corvexa::observability");
    EXPECT_TRUE(events[0].message.starts_with(
        "metrics_port is set but the `metrics-prometheus` feature is not enabled; "));
    EXPECT_EQ(events[0].field_text("port"), "9000");
}
