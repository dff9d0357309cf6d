#include "historical/ticks/args.hpp"
#include "support/errors.hpp"
#include "support/py_api.hpp"

#include <fmt/format.h>

#include <limits>

namespace nb = nanobind;

namespace corvexa::python {

void raise(PyObject* type, const std::string& message) {
    // The message whole: a caller's text in it (a keyword, an endpoint name) may hold a NUL.
    PyErr(type, message).raise();
}

std::int32_t to_i32(nb::handle v) {
    const std::int64_t x = to_i64(v);
    if (x > std::numeric_limits<std::int32_t>::max()) raise(PyExc_OverflowError, "number too large to fit in target type");
    if (x < std::numeric_limits<std::int32_t>::min()) raise(PyExc_OverflowError, "number too small to fit in target type");
    return static_cast<std::int32_t>(x);
}

std::int64_t to_i64(nb::handle v) {
    nb::object index = nb::steal(PyNumber_Index(v.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) raise(PyExc_OverflowError, "number too large to fit in target type");
    if (overflow < 0) raise(PyExc_OverflowError, "number too small to fit in target type");
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

double to_f64(nb::handle v) {
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

std::string to_text(nb::handle v) {
    if (!PyUnicode_Check(v.ptr()))
        raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", type_name_of(v)));
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!s) throw nb::python_error();
    return std::string(s, static_cast<std::size_t>(size));
}

void rethrow_with_note(nb::python_error& e, std::string_view name) {
    e.restore();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const std::string note = fmt::format("while processing '{}'", name);
    if (PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str())) Py_DECREF(r);
    else PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw nb::python_error();
}

std::string_view keyword_name(std::string_view call, nb::handle key) {
    Py_ssize_t size = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(key.ptr(), &size)) return {s, static_cast<std::size_t>(size)};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", std::string(call).c_str(), key.ptr());
    throw nb::python_error();
}

std::vector<nb::handle> keyword_arguments(std::string_view call, std::span<const std::string_view> names,
                                          std::string_view required, const nb::args& args, const nb::kwargs& kwargs) {
    if (args.size() != 0)
        raise(PyExc_TypeError, fmt::format("{} takes 0 positional arguments but {} {} given", call, args.size(),
                                           args.size() == 1 ? "was" : "were"));
    std::vector<nb::handle> out(names.size());
    for (auto [k, v] : kwargs) {
        const std::string_view kname = keyword_name(call, k);
        std::size_t i = 0;
        while (i < names.size() && names[i] != kname) ++i;
        if (i == names.size())
            raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", call, kname));
        out[i] = v;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!required.empty() && names[i] == required && !out[i].is_valid())
            raise(PyExc_TypeError, fmt::format("{} missing 1 required keyword argument: '{}'", call, required));
    return out;
}

}  // namespace corvexa::python
