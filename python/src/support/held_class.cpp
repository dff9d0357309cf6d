#include "support/held_class.hpp"

#include <fmt/format.h>

#include <vector>

#include "support/errors.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

void HeldClass::hold(nb::handle cls) {
    if (held()) return;
    strong_ = nb::borrow(cls).release().ptr();
    at_shutdown([this] {
        weak_ = PyWeakref_NewRef(strong_, nullptr);
        if (!weak_) PyErr_Clear();
        Py_CLEAR(strong_);
    });
}

PyTypeObject* HeldClass::after_shutdown() const noexcept {
    if (!weak_) return nullptr;
    // A call with an error pending would be refused; a dealloc may run with one.
    nb::error_scope keep_pending_error;
    nb::object type = nb::steal(PyObject_CallNoArgs(weak_));
    if (!type.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    // Borrowed from whatever keeps the weak reference's class alive.
    return type.is_none() ? nullptr : reinterpret_cast<PyTypeObject*>(type.ptr());
}

void HeldClass::raise_gone(std::string_view name) {
    PyErr(PyExc_RuntimeError, fmt::format("the {} class is gone: the interpreter has ended", name)).raise();
}

void hold_module_classes(nb::handle m) {
    std::vector<nb::object> classes;
    for (auto [name, value] : nb::borrow<nb::dict>(m.attr("__dict__")))
        if (nb::type_check(value)) classes.push_back(nb::borrow(value));
    // Let go of when the steps are, under the interpreter lock.
    at_shutdown([classes = std::move(classes)] {});
}

}  // namespace corvexa::python
