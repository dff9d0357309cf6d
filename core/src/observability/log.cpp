#include "corvexa/observability/log.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "corvexa/util/error_report.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::log {

namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
std::shared_ptr<Subscriber>& subscriber_owner() {
    // Keeps the installed subscriber alive, and is never destroyed: threads of the
    // library may still log while the process's statics are torn down at exit, and
    // g_subscriber would then point at a freed subscriber.
    static auto* const owner = new std::shared_ptr<Subscriber>();
    return *owner;
}
util::Mutex g_install_mutex;
std::atomic<std::uint64_t> g_lost{0};

// The faults util/ tells of, which cannot name the log: error events from the moment the
// log is loaded, before any subscriber or capture could hear them.
void report_util_error(std::string_view target, std::string message) noexcept { error(target, std::move(message)); }
[[maybe_unused]] const bool g_util_reports_here = (util::set_error_report(&report_util_error), true);

}  // namespace

struct Capture::State {
    mutable util::Mutex mu;
    std::vector<Event> events;
};

namespace {

util::Mutex g_capture_mutex;
std::vector<std::weak_ptr<Capture::State>>& captures() {
    static std::vector<std::weak_ptr<Capture::State>> v;
    return v;
}
std::atomic<int> g_capture_count{0};

}  // namespace

std::string_view level_name(Level l) noexcept {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

const Field* Event::find(std::string_view name) const noexcept {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::string Event::field_text(std::string_view name) const {
    const Field* f = find(name);
    if (!f) return {};
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) return v;
            else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
            else return fmt::format("{}", v);
        },
        f->value);
}

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lk(g_install_mutex);
    if (g_subscriber.load(std::memory_order_acquire) != nullptr || !subscriber) return false;
    subscriber_owner() = std::move(subscriber);
    g_subscriber.store(subscriber_owner().get(), std::memory_order_release);
    return true;
}

bool enabled(Level level, std::string_view target) noexcept {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
    Subscriber* s = g_subscriber.load(std::memory_order_acquire);
    return s != nullptr && s->enabled(level, target);
}

namespace {

// A capture that has no room for its copy misses the event; the subscriber still hears it.
void deliver(const Event& event) noexcept {
    if (g_capture_count.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lk(g_capture_mutex);
        for (auto& w : captures())
            if (auto st = w.lock()) {
                std::lock_guard lk2(st->mu);
                try {
                    st->events.push_back(event);
                } catch (const std::exception&) {
                    note_record_lost();
                }
            }
    }
    if (Subscriber* s = g_subscriber.load(std::memory_order_acquire); s && s->enabled(event.level, event.target))
        s->on_event(event);
}

// The events this thread emitted under a library lock, in order, and their hand-over once
// it holds none. An event a subscriber emits under a lock of its own meanwhile is handed
// over after these, by the hand-over queued again.
thread_local std::vector<Event> t_kept;

void hand_over_kept() noexcept {
    std::vector<Event> kept = std::move(t_kept);
    t_kept.clear();
    for (const Event& e : kept) deliver(e);
}

thread_local util::UnlockedWork t_hand_over{&hand_over_kept};

}  // namespace

std::uint64_t records_lost() noexcept { return g_lost.load(std::memory_order_relaxed); }

void note_record_lost() noexcept { g_lost.fetch_add(1, std::memory_order_relaxed); }

void emit(Event event) noexcept {
    if (util::library_locks_held() > 0) {
        // Logging never fails its caller: an event with no room to be kept is lost.
        try {
            t_kept.push_back(std::move(event));
        } catch (const std::exception&) {
            note_record_lost();
            return;
        }
        util::when_unlocked(t_hand_over);
        return;
    }
    deliver(event);
}

void event(Level level, std::string_view target, std::string message, std::vector<Field> fields) noexcept {
    if (!enabled(level, target)) return;
    emit(Event{level, target, std::move(message), std::move(fields)});
}

Capture::Capture() : state_(std::make_shared<State>()) {
    std::lock_guard lk(g_capture_mutex);
    captures().push_back(state_);
    g_capture_count.fetch_add(1);
}

Capture::~Capture() {
    std::lock_guard lk(g_capture_mutex);
    auto& v = captures();
    std::erase_if(v, [&](const std::weak_ptr<State>& w) { return w.expired() || w.lock() == state_; });
    g_capture_count.fetch_sub(1);
}

std::vector<Event> Capture::events() const {
    std::lock_guard lk(state_->mu);
    return state_->events;
}

std::size_t Capture::count(Level level, std::string_view target) const {
    std::lock_guard lk(state_->mu);
    return static_cast<std::size_t>(std::ranges::count_if(
        state_->events, [&](const Event& e) { return e.level == level && e.target == target; }));
}

}  // namespace corvexa::log
