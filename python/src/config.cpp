#include "config.hpp"
#include "support/py_api.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/coerce.hpp"
#include "corvexa/util/backoff.hpp"
#include "corvexa/util/text.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

using config::DirectConfig;

namespace {

[[noreturn]] void raise_arg(PyObject* type, const char* arg, std::string_view detail) {
    std::string text = "argument '";
    text += arg;
    text += "': ";
    text += detail;
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

std::string py_type_name(nb::handle v) { return type_name_of(v); }

// A non-negative int (or an object with __index__) of at most `max`; floats, bools' other
// relatives and texts are refused with TypeError, out-of-range values with OverflowError.
std::uint64_t unsigned_arg(nb::handle v, const char* arg, std::uint64_t max) {
    if (!PyIndex_Check(v.ptr()))
        raise_arg(PyExc_TypeError, arg, "'" + py_type_name(v) + "' object cannot be interpreted as an integer");
    nb::object n = nb::steal(PyNumber_Index(v.ptr()));
    if (!n.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && as_signed < 0))
        raise_arg(PyExc_OverflowError, arg, "can't convert negative int to unsigned");
    const unsigned long long u = PyLong_AsUnsignedLongLong(n.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_arg(PyExc_OverflowError, arg, "int too big to convert");
    }
    if (u > max) raise_arg(PyExc_OverflowError, arg, "int too big to convert");
    return u;
}

std::string str_arg(nb::handle v, const char* arg) {
    if (!PyUnicode_Check(v.ptr())) raise_arg(PyExc_TypeError, arg, "'" + py_type_name(v) + "' object is not an instance of 'str'");
    return str_text(v);
}

// Conversions between a stored setting and its Python value. `from` runs before the
// mutex is taken and raises on a refused value.
namespace conv {

template <class T>
struct Unsigned {
    using type = T;
    static T from(nb::handle v, const char* arg) {
        return static_cast<T>(unsigned_arg(v, arg, std::numeric_limits<T>::max()));
    }
    static nb::object to(T v) { return nb::int_(v); }
    static constexpr T of(std::uint64_t v) { return static_cast<T>(v); }
};
using U16 = Unsigned<std::uint16_t>;
using U32 = Unsigned<std::uint32_t>;
using U64 = Unsigned<std::uint64_t>;
using Size = Unsigned<std::size_t>;

template <class T>
struct Optional {
    using type = std::optional<T>;
    static type from(nb::handle v, const char* arg) {
        if (v.is_none()) return std::nullopt;
        return Unsigned<T>::from(v, arg);
    }
    static nb::object to(const type& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }
};
using OptU32 = Optional<std::uint32_t>;
using OptSize = Optional<std::size_t>;

struct Bool {
    using type = bool;
    static bool from(nb::handle v, const char* arg) {
        if (!PyBool_Check(v.ptr())) raise_arg(PyExc_TypeError, arg, "'" + py_type_name(v) + "' object is not an instance of 'bool'");
        return v.ptr() == Py_True;
    }
    static nb::object to(bool v) { return nb::bool_(v); }
};

struct Str {
    using type = std::string;
    static std::string from(nb::handle v, const char* arg) { return str_arg(v, arg); }
    static nb::object to(const std::string& v) { return nb::str(v.data(), v.size()); }
};

// A duration set and read in whole milliseconds; reads saturate.
struct Millis {
    using type = Duration;
    static Duration from(nb::handle v, const char* arg) { return Duration::from_millis(U64::from(v, arg)); }
    static nb::object to(Duration d) { return nb::int_(d.as_millis_u64()); }
};

// A duration set and read in whole seconds; a fraction is dropped on read.
struct Secs {
    using type = Duration;
    static Duration from(nb::handle v, const char* arg) { return Duration::from_secs(U64::from(v, arg)); }
    static nb::object to(Duration d) { return nb::int_(d.secs); }
    static constexpr Duration of(std::uint64_t v) { return Duration::from_secs(v); }
};

struct StrList {
    using type = std::vector<std::string>;
    static type from(nb::handle v, const char* arg) {
        if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()))
            raise_arg(PyExc_TypeError, arg, "'" + py_type_name(v) + "' object is not a sequence of str");
        type out;
        const Py_ssize_t n = PySequence_Size(v.ptr());
        if (n < 0) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
            if (!item.is_valid()) throw nb::python_error();
            out.push_back(str_arg(item, arg));
        }
        return out;
    }
    static nb::object to(const type& v) {
        nb::list out;
        for (const auto& s : v) out.append(nb::str(s.data(), s.size()));
        return out;
    }
};

// "host:port" texts; an IPv6 literal host is written in brackets.
struct HostList {
    using type = config::HostList;
    static type from(nb::handle v, const char* arg) {
        type out;
        for (const std::string& entry : StrList::from(v, arg)) {
            const auto colon = entry.rfind(':');
            std::optional<std::uint64_t> port;
            if (colon != std::string::npos) port = text::parse_unsigned(std::string_view(entry).substr(colon + 1), 65535);
            std::string host = colon == std::string::npos ? std::string() : entry.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            if (!port || host.empty())
                invalid_parameter_err(std::string(arg) + ": expected \"host:port\", got " + text::debug_quote(entry))
                    .raise();
            out.emplace_back(std::move(host), static_cast<std::uint16_t>(*port));
        }
        return out;
    }
    static nb::object to(const type& v) {
        nb::list out;
        for (const auto& [host, port] : v) {
            const bool v6 = host.find(':') != std::string::npos;
            std::string s = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
            out.append(nb::str(s.data(), s.size()));
        }
        return out;
    }
};

}  // namespace conv

using ConfigClass = nb::class_<PyConfig>;

// Setters take any object, None included, and refuse what they cannot store themselves.
const auto kValueArg = nb::for_setter(nb::arg("value").none());

// The stub signatures of a property of stub type `type`: what it reads and what it stores.
struct PropertySigs {
    std::string getter, setter;
    PropertySigs(const char* name, const char* type)
        : getter(std::string("def ") + name + "(self) -> " + type),
          setter(std::string("def ") + name + "(self, value: " + type + ", /) -> None") {}
};

// `access` is a generic lambda naming the member, for a const or a mutable configuration.
template <class Conv, class Access>
void bind_field(ConfigClass& cls, const char* name, const char* arg, const char* type, const char* doc,
                Access access) {
    const PropertySigs sigs(name, type);
    cls.def_prop_rw(
        name,
        [access](const PyConfig& self) {
            return Conv::to(self.with([&](const DirectConfig& c) -> typename Conv::type { return access(c); }));
        },
        [access, arg](PyConfig& self, nb::handle v) {
            auto value = Conv::from(v, arg);
            self.with([&](DirectConfig& c) { access(c) = std::move(value); });
        },
        kValueArg, nb::for_getter(nb::sig(sigs.getter.c_str())), nb::for_getter(doc), nb::for_setter(nb::sig(sigs.setter.c_str())));
}

// A limit of the automatic reconnect policy: writes are ignored and reads give the
// default while the policy is manual or custom.
template <class Conv, class Access>
void bind_limit(ConfigClass& cls, const char* name, const char* arg, const char* type, const char* doc,
                Access access, typename Conv::type fallback) {
    const PropertySigs sigs(name, type);
    cls.def_prop_rw(
        name,
        [access, fallback](const PyConfig& self) {
            return Conv::to(self.with([&](const DirectConfig& c) {
                const auto* limits = c.reconnect.policy.auto_limits();
                return limits ? access(*limits) : fallback;
            }));
        },
        [access, arg](PyConfig& self, nb::handle v) {
            auto value = Conv::from(v, arg);
            self.with([&](DirectConfig& c) {
                if (auto* limits = c.reconnect.policy.auto_limits()) access(*limits) = value;
            });
        },
        kValueArg, nb::for_getter(nb::sig(sigs.getter.c_str())), nb::for_getter(doc), nb::for_setter(nb::sig(sigs.setter.c_str())));
}

// A word of a fixed vocabulary, matched ASCII case-insensitively without trimming.
template <class Access, class Parse>
void bind_text(ConfigClass& cls, const char* name, const char* arg, const char* type, const char* doc,
               Access access, Parse parse, const char* expected) {
    const PropertySigs sigs(name, type);
    cls.def_prop_rw(
        name,
        [access](const PyConfig& self) {
            return std::string(self.with([&](const DirectConfig& c) { return text_form(access(c)); }));
        },
        [access, parse, name, arg, expected](PyConfig& self, nb::handle v) {
            const std::string s = str_arg(v, arg);
            const auto parsed = parse(s);
            if (!parsed)
                invalid_parameter_err(std::string("unknown ") + name + ": " + text::debug_quote(s) + " (expected " +
                                      expected + ")")
                    .raise();
            self.with([&](DirectConfig& c) { access(c) = *parsed; });
        },
        kValueArg, nb::for_getter(nb::sig(sigs.getter.c_str())), nb::for_getter(doc), nb::for_setter(nb::sig(sigs.setter.c_str())));
}

void bind_table_properties(ConfigClass& cls) {
    using namespace corvexa;  // the parsers named by the table
#define CORVEXA_CONFIG_FIELD(name, arg, Conv, field, type, doc) \
    bind_field<conv::Conv>(cls, name, arg, type, doc, [](auto& c) -> auto& { return c.field; });
#define CORVEXA_CONFIG_LIMIT(name, arg, Conv, field, fallback, type, doc)                            \
    bind_limit<conv::Conv>(cls, name, arg, type, doc, [](auto& l) -> auto& { return l.field; }, \
                           conv::Conv::of(fallback));
#define CORVEXA_CONFIG_TEXT(name, arg, field, parse, expected, type, doc) \
    bind_text(cls, name, arg, type, doc, [](auto& c) -> auto& { return c.field; }, \
              [](std::string_view t) { return parse(t); }, expected);
#include "config_properties.inc"
#undef CORVEXA_CONFIG_FIELD
#undef CORVEXA_CONFIG_LIMIT
#undef CORVEXA_CONFIG_TEXT
}

const char* policy_name(const config::ReconnectPolicy& p) {
    switch (p.v.index()) {
        case 0: return "auto";
        case 1: return "manual";
        default: return "custom";
    }
}

// The decision of a custom reconnect policy: the Python callable asked under the
// interpreter lock; anything unusable is reported through the unraisable hook and stops
// reconnecting.
struct PythonReconnectDecision {
    std::shared_ptr<PyRef> callable;

    std::optional<Duration> operator()(kvbe::RemoveReason reason, std::uint32_t attempt) const {
        auto entry = PythonEntry::enter();
        if (!entry) return std::nullopt;
        PyObject* r = PyObject_CallFunction(callable->get().ptr(), "iI", static_cast<int>(reason), attempt);
        if (!r) {
            PyErr_WriteUnraisable(nullptr);
            return std::nullopt;
        }
        std::optional<Duration> delay;
        if (r != Py_None) {
            const unsigned long long ms = PyLong_AsUnsignedLongLong(r);
            if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_WriteUnraisable(nullptr);
            } else {
                delay = Duration::from_millis(ms);
            }
        }
        Py_DECREF(r);
        return delay;
    }
};

// A callback that refers back to its Config (a lambda whose globals hold it) forms a
// cycle through C++; these two slots let the collector see and break it.
int config_traverse(PyObject* self, visitproc visit, void* arg) {
    if (nb::inst_ready(self)) {
        PyObject* callable =
            nb::inst_ptr<PyConfig>(self)->with([](const DirectConfig& c) { return owned_reconnect_callable(c); });
        Py_VISIT(callable);
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int config_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    config::ReconnectPolicy released;
    nb::inst_ptr<PyConfig>(self)->with([&](DirectConfig& c) {
        if (owned_reconnect_callable(c)) std::swap(c.reconnect.policy, released);
    });
    return 0;
}

PyType_Slot kConfigSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(config_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(config_clear)},
    {0, nullptr},
};

void set_reconnect_callback(PyConfig& self, nb::handle v) {
    if (v.is_none()) {
        // The callable goes after the mutex: its release may run Python code.
        config::ReconnectPolicy released;
        self.with([&](DirectConfig& c) { std::swap(c.reconnect.policy, released); });
        return;
    }
    if (!PyCallable_Check(v.ptr())) invalid_parameter_err("reconnect_callback must be callable").raise();
    // Each client holds the callable by a reference of its own (snapshot), which it reports
    // to the collector only while nothing shares it; one that a view, a call in flight or
    // a session's thread shares stays out of sight, so a cycle through it is not broken
    // then. Such a reference is let go at exit (no callback runs after it), which frees the
    // module globals it holds and what those refer to, even when a streaming thread still
    // holds the copy.
    auto callable = shared_until_exit(v);
    auto policy = config::ReconnectPolicy::custom(PythonReconnectDecision{std::move(callable)});
    // The replaced policy (perhaps holding an earlier callable) is released after the
    // mutex, with the interpreter lock held.
    self.with([&](DirectConfig& c) { std::swap(c.reconnect.policy, policy); });
}

constexpr const char* kReconnectCallbackDoc =
    "callback(reason: int, attempt: int) -> int | None\n\n"
    "Called on a streaming thread of the library after each retriable involuntary disconnect, with the "
    "integer code of the disconnect reason and the number of this attempt (1 for the first). Return the "
    "reconnect delay in milliseconds, or None to stop reconnecting. Permanent disconnect reasons never "
    "reach it. Setting None restores the default automatic policy. The callable must be thread-safe and "
    "return quickly.";

void bind_special_properties(ConfigClass& cls) {
    cls.def_prop_rw(
        "market_data_host", [](const PyConfig& self) { return self.with([](const DirectConfig& c) { return c.market_data.host; }); },
        [](PyConfig& self, nb::handle v) {
            std::string host = str_arg(v, "host");
            self.with([&](DirectConfig& c) {
                c.market_data_host_override = std::move(host);
                c.reapply_overrides_to_live_fields();
            });
        },
        nb::for_getter("Host name of the historical (ORVA) server. Setting it overrides the host of the "
                       "market-data environment."),
        nb::for_setter(nb::sig("def market_data_host(self, value: str, /) -> None")));
    cls.def_prop_ro("market_data_environment", [](const PyConfig& self) {
        return std::string(self.with([](const DirectConfig& c) { return config::text_form(c.market_data_environment); }));
    }, "The market-data environment, \"PROD\" or \"STAGE\" (Config.stage()); read-only.");
    cls.def_prop_ro("streaming_environment", [](const PyConfig& self) {
        return std::string(self.with([](const DirectConfig& c) { return config::text_form(c.streaming_environment); }));
    }, "The streaming environment, \"PROD\", \"STAGE\" or \"DEV\" (Config.dev()); read-only.");
    cls.def_prop_rw(
        "reconnect_policy",
        [](const PyConfig& self) { return std::string(self.with([](const DirectConfig& c) { return policy_name(c.reconnect.policy); })); },
        [](PyConfig& self, nb::handle v) {
            const std::string lowered = text::to_lower(str_arg(v, "policy"));
            config::ReconnectPolicy policy;
            if (lowered == "manual") {
                policy = config::ReconnectPolicy::manual();
            } else if (lowered != "auto") {
                invalid_parameter_err("unknown reconnect_policy: " + text::debug_quote(lowered) +
                                      " (expected \"auto\" or \"manual\")")
                    .raise();
            }
            self.with([&](DirectConfig& c) { std::swap(c.reconnect.policy, policy); });
        },
        nb::for_getter("How a streaming session reconnects after an involuntary disconnect: \"auto\" (the default) "
                       "with the budgets of the reconnect_max_* properties, \"manual\" never by itself, \"custom\" as "
                       "the reconnect_callback decides. Set \"auto\" or \"manual\" (case-insensitive); setting "
                       "reconnect_callback makes it \"custom\"."),
        nb::for_setter(nb::sig("def reconnect_policy(self, value: str, /) -> None")));
    // Write-only: a plain property without a getter, so reading raises AttributeError.
    nb::object setter = nb::cpp_function(
        &set_reconnect_callback, nb::arg("self"), nb::arg("callback").none(),
        nb::sig("def reconnect_callback(self, callback: collections.abc.Callable[[int, int], int | None] | None) "
                "-> None"));
    nb::object prop = nb::module_::import_("builtins").attr("property")(nb::none(), setter, nb::none(),
                                                                        kReconnectCallbackDoc);
    nb::setattr(cls, "reconnect_callback", prop);
}

PyConfig wrap(Result<DirectConfig> r) { return PyConfig(value_or_raise(std::move(r))); }

DirectConfig production() { return value_or_raise(DirectConfig::try_production()); }

}  // namespace

DirectConfig PyConfig::snapshot() const {
    DirectConfig copy = with([](const DirectConfig& c) { return c; });
    const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&copy.reconnect.policy.v);
    if (const auto* decision = custom ? custom->callback->target<PythonReconnectDecision>() : nullptr) {
        auto own = config::ReconnectPolicy::custom(PythonReconnectDecision{shared_until_exit(decision->callable->get())});
        std::swap(copy.reconnect.policy, own);
    }
    return copy;
}

PyObject* owned_reconnect_callable(const DirectConfig& c) noexcept {
    const auto* custom = std::get_if<config::ReconnectPolicy::Custom>(&c.reconnect.policy.v);
    if (!custom || custom->callback.use_count() != 1) return nullptr;
    const auto* decision = custom->callback->target<PythonReconnectDecision>();
    if (!decision || decision->callable.use_count() != 1) return nullptr;
    return decision->callable->get().ptr();
}

void release_owned_reconnect_callable(DirectConfig& c) noexcept {
    if (!owned_reconnect_callable(c)) return;
    config::ReconnectPolicy released;
    std::swap(c.reconnect.policy, released);
}

DirectConfig apply_env_overrides(DirectConfig c, const std::optional<std::string>& market_data_type,
                                 const std::optional<std::string>& streaming_type) {
    if (market_data_type) {
        const auto env = config::parse_market_data_environment(*market_data_type);
        if (!env)
            config_err("market_data_type must be \"PROD\" or \"STAGE\" (case-insensitive); got " +
                       text::debug_quote(*market_data_type))
                .raise();
        c = value_or_raise(std::move(c).with_market_data_environment(*env));
    }
    if (streaming_type) {
        const auto env = config::parse_streaming_environment(*streaming_type);
        if (!env)
            config_err("streaming_type must be \"PROD\", \"STAGE\" or \"DEV\" (case-insensitive); got " +
                       text::debug_quote(*streaming_type))
                .raise();
        c = value_or_raise(std::move(c).with_streaming_environment(*env));
    }
    return c;
}

DirectConfig resolve_direct_config(const PyConfig* config, const std::optional<std::string>& market_data_type,
                                   const std::optional<std::string>& streaming_type) {
    if (config) return config->snapshot();
    return apply_env_overrides(production(), market_data_type, streaming_type);
}

void register_config(nb::module_& m) {
    ConfigClass cls(m, "Config", nb::is_final(), nb::type_slots(kConfigSlots),
                    "The settings of a client: servers, timeouts, retries, streaming and reconnect behaviour.\n\n"
                    "Start from Config.production(), Config.dev(), Config.stage() or Config.from_dotenv(path), then "
                    "set properties. A value a client cannot use raises InvalidParameterError naming its key, when "
                    "it is set or when a client is built from it. A client copies the configuration when it is "
                    "built, so later changes do not reach that client.");
    cls.def_static("production", [] { return PyConfig(production()); }, "The production configuration.");
    cls.def_static(
        "dev",
        [] { return wrap(production().with_streaming_environment(config::StreamingEnvironment::Dev)); },
        "The development streaming configuration (port 20200, a server that replays history without end).");
    cls.def_static(
        "stage",
        [] { return wrap(production().with_market_data_environment(config::MarketDataEnvironment::Stage)); },
        "The market-data staging configuration, with streaming left on production. For testing; not stable.");
    cls.def_static(
        "from_dotenv", [](const std::string& path) { return wrap(DirectConfig::from_dotenv(path)); }, nb::arg("path"),
        "The target environment from a .env-format file. Reads the same file format and keys as "
        "Credentials.from_dotenv, so one file can carry both VELQUOR_API_KEY and VELQUOR_MARKET_DATA_TYPE.");
    cls.def("__repr__", [](const PyConfig& self) {
        return self.with([](const DirectConfig& c) {
            return "Config(market_data=" + c.market_data.host + ":" + std::to_string(c.market_data.port) +
                   ", streaming_hosts=" + std::to_string(c.streaming.hosts.size()) + ")";
        });
    });
    bind_special_properties(cls);
    bind_table_properties(cls);
    export_name(m, "Config");
}

}  // namespace corvexa::python
