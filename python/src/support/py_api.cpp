#include "support/py_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace corvexa::python {

namespace {

std::string utf8_or_empty(PyObject* s) {
    if (!s || !PyUnicode_Check(s)) return {};
    return std::string(attribute_name_text(s));
}

// The call that reads the thread state attached to the calling thread, or null, without
// the fatal error of PyThreadState_Get.
using AttachedFn = PyThreadState* (*)();

#ifdef Py_LIMITED_API
// `types.GeneratorType` and `types.CoroutineType`, looked up once (under the interpreter
// lock; two threads racing here store the same static types).
PyObject* g_generator_type = nullptr;
PyObject* g_coroutine_type = nullptr;

void load_generator_types() {
    if (g_generator_type) return;
    nb::module_ types = nb::module_::import_("types");
    g_coroutine_type = nb::object(types.attr("CoroutineType")).release().ptr();
    g_generator_type = nb::object(types.attr("GeneratorType")).release().ptr();
}

bool is_generator(PyObject* o) {
    load_generator_types();
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(g_generator_type));
}

constexpr long kIterableCoroutine = 0x0100;  // CO_ITERABLE_COROUTINE, fixed since 3.5

// The limited headers have no call for it; the interpreter the stable-ABI module loads
// into exports one under the name of its version (3.12's is private, 3.13 made it
// public), looked up once. Null when it exports neither.
AttachedFn attached_thread_state_fn() noexcept {
    static const AttachedFn fn = []() noexcept -> AttachedFn {
        for (const char* name : {"PyThreadState_GetUnchecked", "_PyThreadState_UncheckedGet"})
            if (void* f = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<AttachedFn>(f);
        return nullptr;
    }();
    return fn;
}
#else
bool is_generator(PyObject* o) { return PyGen_Check(o); }
constexpr long kIterableCoroutine = CO_ITERABLE_COROUTINE;

AttachedFn attached_thread_state_fn() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return &PyThreadState_GetUnchecked;
#else
    return &_PyThreadState_UncheckedGet;
#endif
}
#endif

// The classes of note_class_from_spec, written and read under the interpreter lock.
std::vector<PyTypeObject*>& classes_from_spec() {
    static std::vector<PyTypeObject*> classes;
    return classes;
}

}  // namespace

void note_class_from_spec(PyTypeObject* type) { classes_from_spec().push_back(type); }

nb::object class_from_spec(PyType_Spec& spec, const char* bare_name) {
    nb::object cls = nb::steal(PyType_FromSpec(&spec));
    if (!cls.is_valid()) throw nb::python_error();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
#if PY_VERSION_HEX < 0x030C0000 && !defined(Py_LIMITED_API)
    type->tp_name = bare_name;
#else
    static_cast<void>(bare_name);
#endif
    note_class_from_spec(type);
    return cls;
}

void install_read_only_property(nb::handle cls, const char* name, nb::handle getter) {
    NB_CALL(property_install)(NB_CTX, cls.ptr(), name, getter.ptr(), nullptr, false);
    nb::getattr(cls, name).attr("__set_name__")(cls, name);
}

std::string limited_type_name_of(PyObject* o) {
    nb::error_scope keep_pending_error;
    PyTypeObject* type = Py_TYPE(o);
    PyObject* type_obj = reinterpret_cast<PyObject*>(type);
    const unsigned long flags = PyType_GetFlags(type);
    const bool heap = (flags & Py_TPFLAGS_HEAPTYPE) != 0;
    const bool immutable = (flags & Py_TPFLAGS_IMMUTABLETYPE) != 0;
    // A mutable heap type (a class statement's, PyErr_NewException's) has its __name__ as
    // tp_name. Static types and the immutable ones made by PyType_FromSpec are named
    // "module.qualified" from their declaration, with no module for builtins. The binding's
    // own classes are "module.Name" where nanobind makes them with PyType_FromMetaclass
    // (3.12 and later, the limited build among them), their bare name before; so are the
    // classes the binding makes by PyType_FromSpec itself.
    const bool mutable_heap = heap && !immutable;
#if PY_VERSION_HEX >= 0x030C0000
    const auto& from_spec = classes_from_spec();
    const bool module_and_name =
        nb::type_check(type_obj) || std::find(from_spec.begin(), from_spec.end(), type) != from_spec.end();
#else
    const bool module_and_name = false;
#endif
    nb::object name =
        nb::steal(mutable_heap || !heap ? PyType_GetName(type) : PyType_GetQualName(type));
    std::string text = utf8_or_empty(name.ptr());
    if (!name) PyErr_Clear();
    if (mutable_heap && !module_and_name) return text;
    nb::object module = nb::steal(PyObject_GetAttrString(type_obj, "__module__"));
    if (!module) PyErr_Clear();
    const std::string module_text = utf8_or_empty(module.ptr());
    if (module_text.empty() || module_text == "builtins") return text;
    return module_text + "." + text;
}

std::string type_name_of(nb::handle o) {
#ifdef Py_LIMITED_API
    return limited_type_name_of(o.ptr());
#else
    return Py_TYPE(o.ptr())->tp_name;
#endif
}

std::string_view attribute_name_text(nb::handle name) noexcept {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return {text, static_cast<std::size_t>(size)};
}

bool own_thread_state_attached() noexcept {
    PyThreadState* own = PyGILState_GetThisThreadState();
    if (own == nullptr) return false;
    const AttachedFn attached = attached_thread_state_fn();
    return attached == nullptr || attached() == own;
}

PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
    // The slot before the argument is free for the callee to use (bound methods put self
    // there), as in CPython's own PyObject_CallOneArg.
    PyObject* args[2] = {nullptr, arg};
    return PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* call_method_one_arg(PyObject* self, PyObject* name, PyObject* arg) {
    PyObject* args[2] = {self, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

bool is_awaitable(nb::handle o) {
    if (PyType_GetSlot(Py_TYPE(o.ptr()), Py_am_await)) return true;
    if (!is_generator(o.ptr())) return false;
    const long flags = nb::cast<long>(nb::getattr(o, "gi_code").attr("co_flags"));
    return (flags & kIterableCoroutine) != 0;
}

bool is_coroutine_or_generator(nb::handle o) {
#ifdef Py_LIMITED_API
    load_generator_types();
    if (Py_IS_TYPE(o.ptr(), reinterpret_cast<PyTypeObject*>(g_coroutine_type))) return true;
#else
    if (PyCoro_CheckExact(o.ptr())) return true;
#endif
    return is_generator(o.ptr());
}

}  // namespace corvexa::python
