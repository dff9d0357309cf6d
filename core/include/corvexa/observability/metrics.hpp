#pragma once
// A small metrics facade: named counters and histograms with optional labels, recorded
// in process memory. No exporter exists; tests and diagnostics read the values back.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexa::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

void counter_add(std::string_view name, std::uint64_t n = 1, const Labels& labels = {}) noexcept;
void histogram_record(std::string_view name, double value, const Labels& labels = {}) noexcept;
void gauge_set(std::string_view name, double value, const Labels& labels = {}) noexcept;

// One counter and label set found once, for a hot path: add() is then one relaxed atomic
// increment, with the same effect as counter_add of its name and labels. Any thread.
class Counter {
public:
    Counter(std::string_view name, const Labels& labels);
    void add(std::uint64_t n = 1) const noexcept {
        if (slot_ != nullptr) slot_->fetch_add(n, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t>* slot_ = nullptr;  // in the registry, which is never freed
};

// Read-back for tests: the counter's total over all label sets (or for exactly these labels).
std::uint64_t counter_value(std::string_view name) noexcept;
std::uint64_t counter_value(std::string_view name, const Labels& labels) noexcept;
std::uint64_t histogram_count(std::string_view name) noexcept;

}  // namespace corvexa::metrics
