#include "corvexa/observability/metrics.hpp"

#include <map>
#include <mutex>

#include "corvexa/util/library_mutex.hpp"

namespace corvexa::metrics {

namespace {

struct Registry {
    util::Mutex mu;
    // Atomic, so that a Counter adds to its slot without the lock; map nodes never move.
    std::map<std::pair<std::string, Labels>, std::atomic<std::uint64_t>> counters;
    std::map<std::pair<std::string, Labels>, std::uint64_t> histogram_counts;
    std::map<std::pair<std::string, Labels>, double> gauges;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: metrics may be recorded during exit
    return *r;
}

// Total of one metric over every label set.
template <class V>
std::uint64_t sum_by_name(const std::map<std::pair<std::string, Labels>, V>& m, std::string_view name) {
    std::uint64_t total = 0;
    for (const auto& [k, v] : m)
        if (k.first == name) total += v;
    return total;
}

}  // namespace

void counter_add(std::string_view name, std::uint64_t n, const Labels& labels) noexcept {
    try {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        r.counters[{std::string(name), labels}].fetch_add(n, std::memory_order_relaxed);
    } catch (...) {
    }
}

Counter::Counter(std::string_view name, const Labels& labels) {
    try {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        slot_ = &r.counters[{std::string(name), labels}];
    } catch (...) {
        // No slot: add() does nothing, as counter_add does when it cannot allocate.
    }
}

void histogram_record(std::string_view name, double, const Labels& labels) noexcept {
    try {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        r.histogram_counts[{std::string(name), labels}] += 1;
    } catch (...) {
    }
}

void gauge_set(std::string_view name, double value, const Labels& labels) noexcept {
    try {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        r.gauges[{std::string(name), labels}] = value;
    } catch (...) {
    }
}

std::uint64_t counter_value(std::string_view name) noexcept {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return sum_by_name(r.counters, name);
}

std::uint64_t counter_value(std::string_view name, const Labels& labels) noexcept {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.counters.find({std::string(name), labels});
    return it == r.counters.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

std::uint64_t histogram_count(std::string_view name) noexcept {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return sum_by_name(r.histogram_counts, name);
}

}  // namespace corvexa::metrics
