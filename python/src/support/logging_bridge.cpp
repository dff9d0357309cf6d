#include "support/logging_bridge.hpp"

#include <cxxabi.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/text.hpp"
#include "support/fork_safety.hpp"
#include "support/py_support.hpp"

namespace corvexa::python {

namespace {

using Clock = std::chrono::steady_clock;

// A fresh entry above an event's level drops the event without entering the interpreter.
constexpr auto kLevelCacheTtl = std::chrono::milliseconds(250);

long python_level(log::Level l) noexcept {
    switch (l) {
        case log::Level::Trace: return 5;
        case log::Level::Debug: return 10;
        case log::Level::Info: return 20;
        case log::Level::Warn: return 30;
        case log::Level::Error: return 40;
    }
    return 40;
}

struct CachedLevel {
    std::int64_t level;
    Clock::time_point read_at;
};

// Looked up by the event's target as it is, so that the look-up allocates nothing.
struct TargetHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view target) const noexcept { return std::hash<std::string_view>{}(target); }
};

// Effective logger level per target. Held only for a lookup or an update, never across a
// call into Python; taken inside the interpreter lock, never the other way round.
util::Mutex g_cache_mutex;
std::unordered_map<std::string, CachedLevel, TargetHash, std::equal_to<>> g_cache;

// The shortest text that reads back to the same double, always with a fraction or an
// exponent: 1.0, 0.25, 1e20, 1e-7.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const double a = std::fabs(v);
    const bool exponent = a != 0.0 && (a < 1e-4 || a >= 1e16);
    const auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
    const auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
    std::string s(buf, res.ptr);
    if (exponent) {
        // "1e+20" -> "1e20", "1e-07" -> "1e-7"
        const auto e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        const bool neg = exp[0] == '-';
        if (exp[0] == '+' || exp[0] == '-') exp.erase(0, 1);
        exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string value_text(const log::FieldValue& v, bool quote_text) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) return quote_text ? text::debug_quote(x) : x;
            else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<X, double>) return float_text(x);
            else return std::to_string(x);
        },
        v);
}

// The message, then " name=value" for every field in the event's order; a field named
// "message" is one of them, never part of the text.
std::string format_event(const log::Event& e) {
    std::string text = e.message;
    for (const log::Field& f : e.fields) {
        text += ' ';
        text += f.name;
        text += '=';
        text += value_text(f.value, true);
    }
    return text;
}

std::string logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out += '.';
            ++i;
        } else {
            out += target[i];
        }
    }
    return out;
}

bool dropped_by_cache(std::string_view target, long level) noexcept {
    std::lock_guard lock(g_cache_mutex);
    const auto it = g_cache.find(target);
    if (it == g_cache.end()) return false;
    return Clock::now() - it->second.read_at < kLevelCacheTtl && it->second.level > level;
}

// A level with no room to be remembered is asked of Python again by the next event.
void remember_level(std::string_view target, std::int64_t level) noexcept {
    std::lock_guard lock(g_cache_mutex);
    const CachedLevel read{level, Clock::now()};
    if (const auto it = g_cache.find(target); it != g_cache.end()) {
        it->second = read;
        return;
    }
    try {
        g_cache.emplace(std::string(target), read);
    } catch (const std::exception&) {
    }
}

// Clears the error a step into Python left. A Ctrl-C whose handler ran inside the step
// (its KeyboardInterrupt) is raised again for the interpreter's next signal check, so
// that a log event can never swallow it.
void drop_error() {
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    PyErr_Clear();
    if (interrupted) PyErr_SetInterrupt();
}

// What an event becomes before it meets Python: its logger's name and its text, made
// without the interpreter lock, so that the steps under the lock allocate nothing of ours.
struct Record {
    std::string logger;
    std::string text;
};

// Steps that touch Python; any Python error (MemoryError among them) drops the event:
// false then. Runs with the lock held.
bool forward(const log::Event& e, const Record& r, long level) {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        drop_error();
        return false;
    }
    PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", r.logger.c_str());
    Py_DECREF(logging);
    if (!logger) {
        drop_error();
        return false;
    }
    PyObject* eff = PyObject_CallMethod(logger, "getEffectiveLevel", nullptr);
    const long long effective = eff ? PyLong_AsLongLong(eff) : -1;
    Py_XDECREF(eff);
    bool passed = true;
    if (!eff || (effective == -1 && PyErr_Occurred())) {
        drop_error();
        passed = false;
    } else {
        remember_level(e.target, effective);
        if (effective <= level) {
            PyObject* msg = PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace");
            PyObject* res = msg ? PyObject_CallMethod(logger, "log", "lO", level, msg) : nullptr;
            Py_XDECREF(msg);
            if (res) {
                Py_DECREF(res);
            } else {
                drop_error();
                passed = false;
            }
        }
    }
    Py_DECREF(logger);
    return passed;
}

// A handler or filter still at work on a library thread once the exit's bound has passed
// meets the finalising interpreter when it asks for the lock back, which ends the thread
// with a forced unwind. Past here that unwind would reach the emitter's noexcept frame and
// end the process, so the thread parks instead, as a blocking wait's does. The handler
// never reads the unwind's (absent) object: see call_method_parked.
__attribute__((no_sanitize("address", "null"))) bool forward_parked(const log::Event& e, const Record& r, long level) {
    try {
        return forward(e, r, level);
    } catch (abi::__forced_unwind&) {
        park_until_exit();
    }
    return false;
}

class PythonLoggingLayer final : public log::Subscriber {
public:
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }

    // Every step short of memory loses the event, counts it and lets the emitter go on:
    // the text's making here, and Python's own allocations in forward().
    void on_event(const log::Event& e) noexcept override {
        const long level = python_level(e.level);
        if (dropped_by_cache(e.target, level)) return;
        std::optional<Record> record;
        try {
            record.emplace(logger_name(e.target), format_event(e));
        } catch (const std::exception&) {
            log::note_record_lost();
            return;
        }
        auto entry = PythonEntry::enter();
        if (!entry) return;
        // An error already pending on this thread belongs to the emitting Python code.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (!forward_parked(e, *record, level)) log::note_record_lost();
        PyErr_Restore(type, value, trace);
    }
};

}  // namespace

void reset_logging_bridge_after_fork() noexcept {
    new (&g_cache_mutex) util::Mutex;
    new (&g_cache) decltype(g_cache);
}

void install_logging_bridge() {
    (void)log::set_global_subscriber(std::make_shared<PythonLoggingLayer>());
}

}  // namespace corvexa::python
