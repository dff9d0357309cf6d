#include "support/module_load.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace corvexa::python {
namespace {

// The ID of the interpreter that loaded the module, or -1. Atomic: interpreters with a
// lock of their own import at the same time.
std::atomic<std::int64_t> g_loaded_by{-1};

using ExecFn = int (*)(PyObject*);
// The definition's own first execution step, once the entry point has put
// admitted_exec before it.
std::atomic<ExecFn> g_exec{nullptr};

constexpr const char* kState =
    "its state (the classes it holds, the binding library's tables of types) is made once for the whole process";

// Records the calling interpreter as the one that loaded the module, or sets the
// ImportError of a later load and answers false.
bool admit_load() noexcept {
    const std::int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (self < 0) return false;  // the error is set
    std::int64_t first = -1;
    if (g_loaded_by.compare_exchange_strong(first, self)) return true;
    try {
        const std::string text =
            first == self
                ? fmt::format("corvexa cannot be loaded twice in one process: this interpreter has loaded it "
                              "before, and {}; use the module object of the first load (put it back in "
                              "sys.modules['corvexa']), or start a new process",
                              kState)
                : fmt::format("corvexa can be loaded in one interpreter of a process only: interpreter {} has "
                              "loaded it, and {}, which interpreter {} cannot share; import it there, or run this "
                              "code in a process of its own",
                              first, kState, self);
        PyErr_SetString(PyExc_ImportError, text.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
    return false;
}

int admitted_exec(PyObject* module) {
    if (!admit_load()) return -1;
    return g_exec.load()(module);
}

// Puts admitted_exec before the definition's execution steps; false when it has none.
bool admit_at_exec(PyModuleDef* def) noexcept {
    if (g_exec.load() != nullptr) return true;  // the binding library hands out one definition
    for (PyModuleDef_Slot* slot = def->m_slots; slot != nullptr && slot->slot != 0; ++slot) {
        if (slot->slot != Py_mod_exec) continue;
        g_exec.store(reinterpret_cast<ExecFn>(slot->value));
        slot->value = reinterpret_cast<void*>(&admitted_exec);
        return true;
    }
    return false;
}

}  // namespace

PyObject* init_once_per_process(PyObject* (*init)()) noexcept {
    // A module that `init` makes itself: refused before it is made again.
    if (g_exec.load() == nullptr && g_loaded_by.load() != -1) {
        (void)admit_load();  // sets the refusal
        return nullptr;
    }
    PyObject* made = init();
    if (made == nullptr) return nullptr;
    if (PyObject_TypeCheck(made, &PyModuleDef_Type)) {
        if (admit_at_exec(reinterpret_cast<PyModuleDef*>(made))) return made;
        return admit_load() ? made : nullptr;  // a definition with no execution step
    }
    if (!admit_load()) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

}  // namespace corvexa::python
