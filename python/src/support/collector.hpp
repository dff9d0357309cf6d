#pragma once
// The slots that let Python's cyclic garbage collector see the references a binding
// instance keeps alive (`tp_traverse`) and break a cycle through them (`tp_clear`), so a
// cycle through a callback is collected like any Python cycle.
//
// `Held(const T&, CollectorVisit&)` hands the visitor every reference the instance owns
// alone: one that another owner shares, or that a library thread may still use, is left
// out, so the collector takes it for a reference from outside. `Clear(T&)` lets go of
// what the instance may drop without breaking a method called afterwards; it runs under
// the interpreter lock and must release a reference only after it is out of the instance.
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Py_VISIT for the references a `Held` function names; a null one is skipped.
class CollectorVisit {
public:
    CollectorVisit(visitproc visit, void* arg) noexcept : visit_(visit), arg_(arg) {}
    void operator()(PyObject* o) noexcept {
        if (o && result_ == 0) result_ = visit_(o, arg_);
    }
    int result() const noexcept { return result_; }

private:
    visitproc visit_;
    void* arg_;
    int result_ = 0;
};

namespace collector_detail {

template <class T, void (*Held)(const T&, CollectorVisit&)>
int traverse(PyObject* self, visitproc visit, void* arg) {
    // A heap type's instance keeps its type alive.
    Py_VISIT(Py_TYPE(self));
    // Called between __new__ and the end of __init__ too, before the C++ object exists.
    if (!nanobind::inst_ready(self)) return 0;
    CollectorVisit v(visit, arg);
    Held(*nanobind::inst_ptr<T>(self), v);
    return v.result();
}

template <class T, void (*Clear)(T&)>
int clear(PyObject* self) {
    if (nanobind::inst_ready(self)) Clear(*nanobind::inst_ptr<T>(self));
    return 0;
}

}  // namespace collector_detail

// For `nanobind::type_slots(...)`: a type whose held references are all shared or never
// dropped before the instance goes gets no `Clear` (as a tuple has none); a cycle through
// it is broken at another member.
template <class T, void (*Held)(const T&, CollectorVisit&)>
inline PyType_Slot kTraverseSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&collector_detail::traverse<T, Held>)},
    {0, nullptr},
};

template <class T, void (*Held)(const T&, CollectorVisit&), void (*Clear)(T&)>
inline PyType_Slot kCollectorSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&collector_detail::traverse<T, Held>)},
    {Py_tp_clear, reinterpret_cast<void*>(&collector_detail::clear<T, Clear>)},
    {0, nullptr},
};

}  // namespace corvexa::python
