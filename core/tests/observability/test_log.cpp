#include <gtest/gtest.h>

#include <thread>

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"

using namespace corvexa;

namespace {

struct Recorder : log::Subscriber {
    log::Level min;
    std::vector<std::string> seen;
    explicit Recorder(log::Level m) : min(m) {}
    bool enabled(log::Level level, std::string_view) const noexcept override { return level >= min; }
    void on_event(const log::Event& e) noexcept override { seen.push_back(e.message); }
};

}  // namespace

TEST(Logging, CaptureSeesEventsFromEveryThreadWithTheirFields) {
    log::Capture cap;
    log::warn("corvexa::test", "main", {{"port", std::uint64_t{9000}}, {"ok", true}});
    std::thread([] { log::debug("corvexa::test", "worker"); }).join();
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].field_text("port"), "9000");
    EXPECT_EQ(events[0].field_text("ok"), "true");
    EXPECT_EQ(events[0].field_text("missing"), "");
    EXPECT_EQ(cap.count(log::Level::Debug, "corvexa::test"), 1u);
}

TEST(Logging, FirstGlobalSubscriberWinsAndFiltersByLevel) {
    auto first = std::make_shared<Recorder>(log::Level::Warn);
    auto second = std::make_shared<Recorder>(log::Level::Trace);
    ASSERT_TRUE(log::set_global_subscriber(first));
    EXPECT_FALSE(log::set_global_subscriber(second));
    log::info("corvexa::test", "filtered out");
    log::error("corvexa::test", "kept");
    EXPECT_EQ(first->seen, std::vector<std::string>{"kept"});
    EXPECT_TRUE(second->seen.empty());
}

TEST(Metrics, CountersSumOverLabelSets) {
    metrics::counter_add("corvexa.test.counter", 2, {{"endpoint", "a"}});
    metrics::counter_add("corvexa.test.counter", 3, {{"endpoint", "b"}});
    EXPECT_EQ(metrics::counter_value("corvexa.test.counter"), 5u);
    EXPECT_EQ(metrics::counter_value("corvexa.test.counter", {{"endpoint", "b"}}), 3u);
    metrics::histogram_record("corvexa.test.latency_ms", 1.5);
    EXPECT_EQ(metrics::histogram_count("corvexa.test.latency_ms"), 1u);
}
