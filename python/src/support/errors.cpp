#include "support/errors.hpp"
#include "support/py_api.hpp"

#include <array>
#include <mutex>
#include <type_traits>
#include <variant>

namespace nb = nanobind;

namespace corvexa::python {

namespace {

struct ClassSpec {
    const char* name;           // short name, published on the module
    const char* qualified;      // name given to the interpreter
    std::optional<ExcClass> base;  // none: Exception
    const char* doc;            // when the library raises it
};

constexpr std::array<ClassSpec, 13> kClasses{{
    {"VelquorError", "corvexa.VelquorError", std::nullopt,
     "The base class of every error the library raises: `except corvexa.VelquorError` catches them all. Raised as itself for a server error that no subclass names."},
    {"AuthenticationError", "corvexa.AuthenticationError", ExcClass::VelquorError,
     "The session was refused: the login service failed, or the server no longer accepts the session."},
    {"InvalidCredentialsError", "corvexa.InvalidCredentialsError", ExcClass::AuthenticationError,
     "The login was refused because the e-mail and password, or the API key, are wrong."},
    {"SubscriptionError", "corvexa.SubscriptionError", ExcClass::VelquorError,
     "The account's subscription tier does not permit the request."},
    {"RateLimitError", "corvexa.RateLimitError", ExcClass::VelquorError,
     "Too many requests, or too many streaming connections. `retry_after` is the wait in seconds the server suggested, or None."},
    {"InvalidParameterError", "corvexa.InvalidParameterError", ExcClass::VelquorError,
     "An argument or a configuration value was refused before anything was sent: a bad date, right, interval, key or range. Also a ValueError."},  // and ValueError
    {"SchemaMismatchError", "corvexa.SchemaMismatchError", ExcClass::VelquorError,
     "A response could not be decompressed or decoded into rows."},
    {"NetworkError", "corvexa.NetworkError", ExcClass::VelquorError,
     "The connection failed or was lost: TCP, TLS, HTTP/2, the login's transport, or a streaming connection (also a stream used before start_streaming())."},
    {"UnavailableError", "corvexa.UnavailableError", ExcClass::VelquorError,
     "The server is unavailable for now; the request may succeed later."},
    {"DeadlineExceededError", "corvexa.DeadlineExceededError", ExcClass::VelquorError,
     "A request, login or streaming read ran past its deadline. When an attempt failed before, that failure is attached as its cause (or a note). Also bound as corvexa.TimeoutError."},
    {"NotFoundError", "corvexa.NotFoundError", ExcClass::VelquorError,
     "The server has no data for the request. Also bound as corvexa.NoDataFoundError."},
    {"StreamError", "corvexa.StreamError", ExcClass::VelquorError,
     "A streaming protocol error, a reentrant drain, an unavailable flat-file service, or a reconnect or sharded pull that completed only in part."},
    {"ConfigError", "corvexa.ConfigError", ExcClass::VelquorError,
     "The arguments of a client make no configuration (credentials missing or conflicting, an unknown market_data_type or streaming_type), a credentials or .env file could not be read, or an internal step of the library failed."},
}};

// Filled under the interpreter lock, never emptied; the references are never released.
std::array<PyObject*, kClasses.size()> g_classes{};

PyObject* create_class(ExcClass c) {
    const ClassSpec& spec = kClasses[static_cast<int>(c)];
    PyObject* base = spec.base ? exception_class(*spec.base).ptr() : PyExc_Exception;
    if (c == ExcClass::InvalidParameterError) {
        nb::object bases = nb::make_tuple(nb::handle(base), nb::handle(PyExc_ValueError));
        PyObject* t = PyErr_NewExceptionWithDoc(spec.qualified, spec.doc, bases.ptr(), nullptr);
        if (t && !PyType_Check(t)) {
            Py_DECREF(t);
            PyErr_SetString(PyExc_TypeError, "InvalidParameterError is not a type");
            return nullptr;
        }
        return t;
    }
    PyObject* t = PyErr_NewExceptionWithDoc(spec.qualified, spec.doc, base, nullptr);
    if (!t && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return t;
}

ExcClass class_of(const Error& e) {
    using K = ExcClass;
    return std::visit(
        [](const auto& v) -> ExcClass {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Error::Transport>) {
                return K::NetworkError;
            } else if constexpr (std::is_same_v<V, Error::Grpc>) {
                switch (v.kind) {
                    case GrpcStatusKind::DeadlineExceeded: return K::DeadlineExceededError;
                    case GrpcStatusKind::NotFound: return K::NotFoundError;
                    case GrpcStatusKind::PermissionDenied: return K::SubscriptionError;
                    case GrpcStatusKind::ResourceExhausted: return K::RateLimitError;
                    case GrpcStatusKind::Unavailable: return K::UnavailableError;
                    case GrpcStatusKind::Unauthenticated: return K::AuthenticationError;
                    default: return K::VelquorError;
                }
            } else if constexpr (std::is_same_v<V, Error::Decompress> || std::is_same_v<V, Error::Decode>) {
                return K::SchemaMismatchError;
            } else if constexpr (std::is_same_v<V, Error::Auth>) {
                switch (v.kind) {
                    case AuthErrorKind::InvalidCredentials: return K::InvalidCredentialsError;
                    case AuthErrorKind::NetworkError: return K::NetworkError;
                    case AuthErrorKind::ServerError: return K::AuthenticationError;
                    case AuthErrorKind::Timeout: return K::DeadlineExceededError;
                }
                return K::AuthenticationError;
            } else if constexpr (std::is_same_v<V, Error::Stream>) {
                switch (v.kind) {
                    case StreamErrorKind::ConnectionRefused:
                    case StreamErrorKind::Disconnected: return K::NetworkError;
                    case StreamErrorKind::Timeout: return K::DeadlineExceededError;
                    case StreamErrorKind::TooManyRequests: return K::RateLimitError;
                    case StreamErrorKind::ProtocolError:
                    case StreamErrorKind::ReentrantDrain: return K::StreamError;
                }
                return K::StreamError;
            } else if constexpr (std::is_same_v<V, Error::Config>) {
                using CK = ConfigErrorKind;
                const bool bad_value = std::holds_alternative<CK::OutOfRange>(v.kind.v) ||
                                       std::holds_alternative<CK::MissingField>(v.kind.v) ||
                                       std::holds_alternative<CK::InvalidValue>(v.kind.v);
                return bad_value ? K::InvalidParameterError : K::ConfigError;
            } else if constexpr (std::is_same_v<V, Error::Http> || std::is_same_v<V, Error::Io> ||
                                 std::is_same_v<V, Error::Tls>) {
                return K::NetworkError;
            } else if constexpr (std::is_same_v<V, Error::Timeout>) {
                return K::DeadlineExceededError;
            } else if constexpr (std::is_same_v<V, Error::FlatFilesUnavailable> ||
                                 std::is_same_v<V, Error::PartialReconnect> ||
                                 std::is_same_v<V, Error::PartialShardFetch>) {
                return K::StreamError;
            } else {
                // OutOfMemory never gets here: to_py_err makes it Python's MemoryError.
                static_assert(std::is_same_v<V, Error::HandlerReentrancy> || std::is_same_v<V, Error::OutOfMemory> ||
                              std::is_same_v<V, Error::Internal>);
                return K::VelquorError;
            }
        },
        e.v);
}

// An error's text as a Python str. Servers' texts reach it (a status message, a rejection),
// so a byte that is not UTF-8 reads as U+FFFD rather than failing the exception's making.
nb::str message_text(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (s == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Creates the instance at once so `retry_after` can be set on it; a failed assignment is
// dropped and the instance then shows the class attribute (None).
PyErr rate_limit_err(std::string text, std::optional<Duration> hint) {
    nb::gil_scoped_acquire gil;
    nb::handle type = exception_class(ExcClass::RateLimitError);
    nb::object inst = nb::steal(call_one_arg(type.ptr(), message_text(text).ptr()));
    if (!inst.is_valid()) {
        PyErr_Clear();
        return PyErr(type.ptr(), std::move(text));
    }
    nb::object value = hint ? nb::object(nb::float_(static_cast<double>(hint->secs) + hint->nanos / 1e9)) : nb::none();
    if (PyObject_SetAttrString(inst.ptr(), "retry_after", value.ptr()) != 0) PyErr_Clear();
    return PyErr(type.ptr(), std::move(text), PyRef(inst));
}

// A deadline error that knows what the request's latest attempt failed with: that failure
// becomes the exception's __cause__, so a traceback shows it above the deadline's text.
// Should the instances not be made, the plain deadline error remains.
PyErr deadline_err(std::string text, const Error& cause) {
    nb::gil_scoped_acquire gil;
    try {
        nb::handle type = exception_class(ExcClass::DeadlineExceededError);
        nb::object inst = nb::steal(call_one_arg(type.ptr(), message_text(text).ptr()));
        if (!inst.is_valid()) throw nb::python_error();
        nb::object why = to_py_err(cause).instance();
        PyException_SetCause(inst.ptr(), why.release().ptr());
        return PyErr(type.ptr(), std::move(text), PyRef(inst));
    } catch (nb::python_error&) {
        PyErr_Clear();
    }
    try {
        return PyErr(exception_class(ExcClass::DeadlineExceededError).ptr(), std::move(text));
    } catch (nb::python_error&) {
        return PyErr(PyExc_RuntimeError, std::move(text));
    }
}

}  // namespace

nb::handle exception_class(ExcClass c) {
    PyObject*& cell = g_classes[static_cast<int>(c)];
    if (!cell) {
        PyObject* t = create_class(c);
        if (!t) throw nb::python_error();
        cell = t;
    }
    return cell;
}

void PyErr::restore() && {
    if (instance_) {
        PyErr_SetObject(type_, instance_.get().ptr());
    } else {
        PyErr_SetObject(type_, message_text(message_).ptr());
    }
}

nb::object PyErr::instance() && {
    if (instance_) return nb::borrow(instance_.get());
    return nb::handle(type_)(message_text(message_));
}

void PyErr::raise() && {
    std::move(*this).restore();
    throw nb::python_error();
}

PyErr to_py_err(Error error) {
    if (auto* oom = error.get_if<Error::OutOfMemory>()) return PyErr(PyExc_MemoryError, std::move(oom->message));
    const ExcClass c = class_of(error);
    std::string text = error.display();
    const std::optional<Duration> hint = error.retry_after();
    switch (c) {
        case ExcClass::InvalidParameterError: return invalid_parameter_err(std::move(text));
        case ExcClass::RateLimitError: return rate_limit_err(std::move(text), hint);
        case ExcClass::DeadlineExceededError:
            if (const auto* t = error.get_if<Error::Timeout>(); t && t->cause) return deadline_err(std::move(text), *t->cause);
            [[fallthrough]];
        default: {
            // The class cell may still be empty when this runs off the interpreter lock.
            nb::gil_scoped_acquire gil;
            try {
                return PyErr(exception_class(c).ptr(), std::move(text));
            } catch (nb::python_error&) {
                return PyErr(PyExc_RuntimeError, std::move(text));
            }
        }
    }
}

PyErr config_err(std::string message) {
    nb::gil_scoped_acquire gil;
    try {
        return PyErr(exception_class(ExcClass::ConfigError).ptr(), std::move(message));
    } catch (nb::python_error&) {
        return PyErr(PyExc_RuntimeError, std::move(message));
    }
}

PyErr invalid_parameter_err(std::string message) {
    nb::gil_scoped_acquire gil;
    try {
        return PyErr(exception_class(ExcClass::InvalidParameterError).ptr(), std::move(message));
    } catch (nb::python_error&) {
        return PyErr(PyExc_ValueError, std::move(message));
    }
}

void register_exceptions(nb::module_& m) {
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
        const auto c = static_cast<ExcClass>(i);
        nb::handle cls = exception_class(c);
        if (c == ExcClass::RateLimitError) nb::setattr(cls, "retry_after", nb::none());
        export_attr(m, kClasses[i].name, cls);
    }
    export_attr(m, "NoDataFoundError", exception_class(ExcClass::NotFoundError));
    export_attr(m, "TimeoutError", exception_class(ExcClass::DeadlineExceededError));
}

}  // namespace corvexa::python
