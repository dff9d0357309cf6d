#pragma once
// The few CPython calls the binding needs beyond what CPython 3.11's API and 3.12's
// limited API (the stable-ABI module, built with Py_LIMITED_API) have in common, each
// written once so that both builds behave and word their messages alike.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace corvexa::python {

// The name of `o`'s type as CPython prints it in its own messages (`tp_name`): the bare
// name of a class made by a class statement, "module.Name" of an extension type, the
// bare name of a builtin.
std::string type_name_of(nanobind::handle o);

// The same name worked out from the type's `__name__`, `__qualname__`, `__module__` and
// flags, which is how the limited build learns it; the full build uses it in tests only,
// to check that it matches `tp_name` (a PyObject*, so that the test module may call it).
std::string limited_type_name_of(PyObject* o);

// Marks `type`, a class this module made by PyType_FromSpec, as one whose
// tp_name is "module.Name" from 3.12 on, as the binding library's classes are: mutable as
// a class statement's type is, it would otherwise be taken for one, named by its bare name.
void note_class_from_spec(PyTypeObject* type);

// A new class made by PyType_FromSpec from `spec`, whose name is "corvexa.<bare_name>",
// noted by note_class_from_spec; `bare_name` lives as long as the process. Under CPython
// 3.11 the class's tp_name is the bare name, which
// Python's own texts ("'Name' object has no attribute ...") then give, as they do for the
// binding library's classes there.
nanobind::object class_from_spec(PyType_Spec& spec, const char* bare_name);

// Installs a read-only property `name` over `getter` (a nanobind function, which gives its
// signature to the stub and its docstring to the property) on `cls`, as nanobind installs
// one on its own classes. Installed after the class was made, a property learns its name
// only from `__set_name__` (the getter's own name, read in its place from 3.13 on, is
// empty), which an assignment's AttributeError then names.
void install_read_only_property(nanobind::handle cls, const char* name, nanobind::handle getter);

// The UTF-8 text of an attribute name (a str), borrowed from it; empty for a name with no
// UTF-8 form (a lone surrogate), which is no name a forwarding rule lists.
std::string_view attribute_name_text(nanobind::handle name) noexcept;

// Whether the thread state bound to the calling thread (its first, which the PyGILState
// calls use) is the one attached to it: whether a thread the library keeps no record for
// holds the interpreter lock (see gil_held). It compares what PyGILState_Check compares,
// without that call's answer of yes for every thread once any subinterpreter exists.
// Where the running interpreter exports no read of the attached state, a thread with a
// state bound is taken to hold the lock.
bool own_thread_state_attached() noexcept;

// `callable(arg)`, or `self.name(arg)`: a new reference, or null with the error set.
PyObject* call_one_arg(PyObject* callable, PyObject* arg);
PyObject* call_method_one_arg(PyObject* self, PyObject* name, PyObject* arg);

// `inspect.isawaitable(o)`: an object whose type has `__await__` at the C level, or a
// generator-based coroutine (types.coroutine).
bool is_awaitable(nanobind::handle o);

// A native coroutine or a generator: objects that have `close()` to run their cleanup.
bool is_coroutine_or_generator(nanobind::handle o);

}  // namespace corvexa::python
