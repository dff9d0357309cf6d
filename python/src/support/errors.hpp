#pragma once
// The exception classes of `corvexa` and the one mapping from core errors to them.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "corvexa/error.hpp"
#include "support/py_support.hpp"

namespace corvexa::python {

// The thirteen classes, in the order the module publishes them.
enum class ExcClass : int {
    VelquorError, AuthenticationError, InvalidCredentialsError, SubscriptionError, RateLimitError,
    InvalidParameterError, SchemaMismatchError, NetworkError, UnavailableError, DeadlineExceededError,
    NotFoundError, StreamError, ConfigError,
};

// The class object, created on first use (its bases first) and kept for the life of the
// process. Needs the interpreter lock; a creation failure raises it as a Python error.
nanobind::handle exception_class(ExcClass c);

// A Python exception ready to be raised: the class and the message, with the instance
// made at once only where an attribute must be set on it. Raising it sets the pending
// Python error and throws `nanobind::python_error`.
class PyErr {
public:
    PyErr(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
    PyErr(PyObject* type, std::string message, PyRef instance)
        : type_(type), message_(std::move(message)), instance_(std::move(instance)) {}

    // Sets the pending error; the caller holds the interpreter lock. Returns nothing, so
    // C API callers can go on to return their failure value.
    void restore() &&;
    [[noreturn]] void raise() &&;
    // The exception object itself, made now when it was not made yet; needs the lock.
    nanobind::object instance() &&;

    const std::string& message() const noexcept { return message_; }
    PyObject* type() const noexcept { return type_; }

private:
    PyObject* type_;  // a class object that lives as long as the process
    std::string message_;
    PyRef instance_;
};

// The exception of a core error: its class by the error's variant and kind, its message the
// error's display text. Any thread, with or without the interpreter lock.
PyErr to_py_err(Error error);
// A ConfigError carrying `message`, for binding code without a core error.
PyErr config_err(std::string message);
// An InvalidParameterError carrying `message` (a ValueError when the class cannot be made).
PyErr invalid_parameter_err(std::string message);

// Raises the core error of a failed result, else hands back its value.
template <class T>
T value_or_raise(Result<T> r) {
    if (!r) to_py_err(std::move(r.error())).raise();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void register_exceptions(nanobind::module_& m);

}  // namespace corvexa::python
