#include "corvexa/util/sync_point.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "corvexa/util/library_mutex.hpp"

namespace corvexa::util {

namespace {

struct Point {
    bool armed = false;
    bool holds = true;
    std::uint64_t reached = 0;
    std::uint64_t passes = 0;
};

// A point is reached where its thread holds no other library lock, and waits here holding this one only.
struct Registry {
    util::Mutex mu;
    util::CondVar cv;
    std::map<std::string, Point, std::less<>> points;
};

std::atomic<int> g_armed{0};

Registry& registry() {
    static auto* const r = new Registry();  // threads may reach a point during the exit
    return *r;
}

}  // namespace

void sync_point(std::string_view name) noexcept {
    if (g_armed.load(std::memory_order_relaxed) == 0) return;
    try {
        Registry& r = registry();
        std::unique_lock lk(r.mu);
        const auto it = r.points.find(name);
        if (it == r.points.end() || !it->second.armed) return;
        ++it->second.reached;
        const std::uint64_t held_in = it->second.passes;
        r.cv.notify_all();
        if (!it->second.holds) return;
        const std::string key(name);
        r.cv.wait_for(lk, kSyncPointHoldBound, [&] {
            const auto p = r.points.find(key);
            return p == r.points.end() || !p->second.armed || p->second.passes != held_in;
        });
    } catch (...) {
    }
}

namespace sync_points {

namespace {

void arm_point(std::string name, bool holds) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    Point& p = r.points[std::move(name)];
    if (!p.armed) g_armed.fetch_add(1);
    p.armed = true;
    p.holds = holds;
    p.reached = 0;
}

}  // namespace

void arm(std::string name) { arm_point(std::move(name), true); }

void watch(std::string name) { arm_point(std::move(name), false); }

void release(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    const auto it = r.points.find(name);
    if (it == r.points.end() || !it->second.armed) return;
    it->second.armed = false;
    g_armed.fetch_sub(1);
    r.cv.notify_all();
}

void pass(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    const auto it = r.points.find(name);
    if (it == r.points.end() || !it->second.armed) return;
    ++it->second.passes;
    r.cv.notify_all();
}

bool wait_reached(std::string_view name, std::chrono::milliseconds timeout, std::uint64_t count) {
    Registry& r = registry();
    std::unique_lock lk(r.mu);
    return r.cv.wait_for(lk, timeout, [&] {
        const auto it = r.points.find(name);
        return it != r.points.end() && it->second.reached >= count;
    });
}

std::uint64_t reached(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    const auto it = r.points.find(name);
    return it == r.points.end() ? 0 : it->second.reached;
}

void clear() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    for (auto& [name, p] : r.points)
        if (p.armed) g_armed.fetch_sub(1);
    r.points.clear();
    r.cv.notify_all();
}

}  // namespace sync_points

}  // namespace corvexa::util
