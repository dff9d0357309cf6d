#include "historical/ticks/py_list.hpp"
#include "support/py_api.hpp"

#include <functional>

namespace nb = nanobind;

namespace corvexa::python::list_detail {

namespace {

std::string thread_label(std::thread::id id) { return fmt::format("ThreadId({})", std::hash<std::thread::id>{}(id)); }

}  // namespace

PyObject* thread_affinity_error() {
    static PyObject* type =
        PyErr_NewExceptionWithDoc("corvexa._ThreadAffinityError",
                                  "Raised when an object bound to one thread is used from another.",
                                  PyExc_BaseException, nullptr);
    return type;
}

void raise_wrong_thread(std::string_view type_name, std::thread::id owner) {
    const std::string message = fmt::format(
        "assertion `left == right` failed: {} is unsendable, but sent to another thread\n  left: {}\n right: {}",
        type_name, thread_label(std::this_thread::get_id()), thread_label(owner));
    raise(thread_affinity_error(), message);
}

void report_foreign_drop(std::string_view type_name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    const std::string message = fmt::format("{} is unsendable, but is being dropped on another thread", type_name);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
}

std::string iter_type_name(std::string_view iter_name) { return fmt::format("corvexa::{}", iter_name); }

std::vector<std::string> slice_symbols(const std::vector<std::string>& symbols, Py_ssize_t start, Py_ssize_t step,
                                       Py_ssize_t count) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        const auto at = static_cast<std::size_t>(start + k * step);
        // A list shorter than the rows cannot come from a result; never read past it.
        out.push_back(at < symbols.size() ? symbols[at] : std::string());
    }
    return out;
}

Py_ssize_t rows_size_hint(nb::handle ticks) {
    if (PyUnicode_Check(ticks.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(ticks.ptr()))
        raise(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'Sequence'", type_name_of(ticks)));
    // Only a list's or a tuple's length is its count of items; another sequence's is
    // what its own code says, which the walk does not rely on.
    if (!PyList_CheckExact(ticks.ptr()) && !PyTuple_CheckExact(ticks.ptr())) return -1;
    return PySequence_Size(ticks.ptr());
}

std::int64_t to_index(nb::handle index) { return to_i64(index); }

}  // namespace corvexa::python::list_detail
