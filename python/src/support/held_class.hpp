#pragma once
// The classes whose objects the binding makes itself (heap types of its own, made by
// class_from_spec: the row classes, Subscription): how the module holds each, and how an
// object of one is made and freed.
#include <nanobind/nanobind.h>

#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "support/visibility.hpp"

namespace corvexa::python {

// An object of such a class: the object's header, then its value, nothing else.
template <class V>
struct HeapObject {
    PyObject head;
    V value;  // made in place once the memory is an object's
};

// Such a class, held by this module strongly while the interpreter runs: the module's
// attribute is a user's to delete or replace, and the binding makes objects of the class
// long after (a kept list's next row), so the attribute must not be what keeps it. From
// the module's shutdown step on it is held only weakly, so that the module's teardown
// frees it and the getters its dict holds with it, while code that runs after the step (an
// atexit function registered before the import) still makes objects of it as long as
// something else keeps it. Lives as long as the process; used under the interpreter lock.
// (The test module holds the row classes it finds in `corvexa` with one too.)
class CORVEXA_PY_VISIBLE HeldClass {
public:
    HeldClass() = default;
    HeldClass(const HeldClass&) = delete;
    HeldClass& operator=(const HeldClass&) = delete;

    // Holds `cls`, once for the life of the interpreter.
    void hold(nanobind::handle cls);
    bool held() const noexcept { return strong_ != nullptr || weak_ != nullptr; }
    // The class (borrowed: this hold, or whatever else keeps it alive, keeps it); null
    // before hold, and once it has gone after the shutdown step. Safe in a dealloc with an
    // error pending.
    PyTypeObject* get() const noexcept {
        return strong_ ? reinterpret_cast<PyTypeObject*>(strong_) : after_shutdown();
    }
    // get(), or RuntimeError naming the class when it has gone at the interpreter's end.
    PyTypeObject* require(std::string_view name) const {
        if (PyTypeObject* type = get()) return type;
        raise_gone(name);
    }

private:
    PyTypeObject* after_shutdown() const noexcept;
    [[noreturn]] static void raise_gone(std::string_view name);

    PyObject* strong_ = nullptr;
    PyObject* weak_ = nullptr;  // a weak reference, once the shutdown step has run
};

// Holds every binding-library class among `m`'s attributes until the module's shutdown
// step. Their objects are made from C++ values anywhere (a subscription's contract, a
// stream's events): with the attribute the only strong reference, deleting it would leave
// every later such value with no class to take it. (Those of this module's own classes
// have a HeldClass each.)
void hold_module_classes(nanobind::handle m);

// A new object of `cls` in `memory` (sizeof(HeapObject<V>) bytes of PyObject_Malloc's;
// null raises MemoryError), its value the one `make()` returns. When make throws, the
// memory is freed and the error passed on.
template <class V, class Make>
nanobind::object make_object(PyTypeObject* cls, void* memory, Make&& make) {
    if (!memory) throw std::bad_alloc();
    auto* obj = static_cast<HeapObject<V>*>(memory);
    try {
        ::new (&obj->value) V(std::forward<Make>(make)());
    } catch (...) {
        PyObject_Free(memory);
        throw;
    }
    // Counts a reference to the class, as an object of a heap type holds one.
    return nanobind::steal(PyObject_Init(&obj->head, cls));
}

// The end of an object made by make_object (or by its class's tp_alloc): its value
// destroyed, its memory taken by `keep(self)` when that answers true, else freed by its
// class's tp_free; then the object's reference to its class let go.
template <class V, class Keep>
void free_object(PyObject* self, Keep&& keep) noexcept {
    PyTypeObject* cls = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<HeapObject<V>*>(self)->value);
    if (!std::forward<Keep>(keep)(self)) reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free))(self);
    Py_DECREF(cls);
}

template <class V>
void free_object(PyObject* self) noexcept {
    free_object<V>(self, [](PyObject*) noexcept { return false; });
}

}  // namespace corvexa::python
