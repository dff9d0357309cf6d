#pragma once
// Structured logging with one process-wide subscriber. Events carry a level, a target
// ("corvexa::config::env"), a message and named fields. The Python binding installs its
// bridge as the subscriber; with none installed, events are dropped.
//
// Never log a secret (password, API key, session identifier) in a message or field.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvexa/util/variant_copy.hpp"

namespace corvexa::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level l) noexcept;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
// Copied through util::copy_variant: a field copied from a braced list (every event's
// fields are) may be refused its text's memory, and must then throw, nothing more.
struct Field {
    std::string name;
    FieldValue value;

    Field() = default;
    Field(std::string n, FieldValue v) noexcept : name(std::move(n)), value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    Field(const Field& o) : name(o.name), value(util::copy_variant(o.value)) {}
    Field(Field&&) noexcept = default;
    Field& operator=(const Field& o) {
        if (this != &o) {
            Field copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Field& operator=(Field&&) noexcept = default;
    ~Field() = default;
};

struct Event {
    Level level;
    std::string_view target;  // static text
    std::string message;
    std::vector<Field> fields;

    // The value of the named field rendered as text, or empty when absent.
    std::string field_text(std::string_view name) const;
    const Field* find(std::string_view name) const noexcept;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    // Cheap pre-check so callers can skip building an event.
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    // Called on the emitting thread; must not throw. A subscriber that cannot pass the
    // event on for lack of memory (or any failure of its own) loses it and calls
    // `note_record_lost`.
    virtual void on_event(const Event& event) noexcept = 0;
};

// Installs the process-wide subscriber. The first installation wins: returns false (and
// keeps the earlier one) when a subscriber is already installed.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

bool enabled(Level level, std::string_view target) noexcept;
// Hands the event to the subscriber (and the captures) on the calling thread; while that
// thread holds a library mutex (util/library_mutex.hpp), it is kept, in order, until the
// thread lets go of its last one (util::when_unlocked), so that no subscriber runs under a
// library lock.
void emit(Event event) noexcept;

// Records lost on their road, short of memory mostly: one the log could not keep or hand
// to a capture, one a subscriber could not pass on. The emitter goes on without them.
// Counted process wide, never reset.
std::uint64_t records_lost() noexcept;
void note_record_lost() noexcept;

// Convenience: build and emit when enabled.
void event(Level level, std::string_view target, std::string message, std::vector<Field> fields = {}) noexcept;
inline void trace(std::string_view target, std::string message, std::vector<Field> f = {}) noexcept { event(Level::Trace, target, std::move(message), std::move(f)); }
inline void debug(std::string_view target, std::string message, std::vector<Field> f = {}) noexcept { event(Level::Debug, target, std::move(message), std::move(f)); }
inline void info(std::string_view target, std::string message, std::vector<Field> f = {}) noexcept { event(Level::Info, target, std::move(message), std::move(f)); }
inline void warn(std::string_view target, std::string message, std::vector<Field> f = {}) noexcept { event(Level::Warn, target, std::move(message), std::move(f)); }
inline void error(std::string_view target, std::string message, std::vector<Field> f = {}) noexcept { event(Level::Error, target, std::move(message), std::move(f)); }

// Test support: while alive, every event emitted on any thread is also recorded here,
// whatever the global subscriber. Captures nest; each sees all events.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Event> events() const;
    std::size_t count(Level level, std::string_view target) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvexa::log
