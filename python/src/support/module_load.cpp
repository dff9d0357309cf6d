#include "support/module_load.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace corvexa::python {
namespace {

// Where the process's one load stands: kFree, or the ID of the interpreter that was
// admitted to it, shifted past the two bits of its outcome. One atomic word, so that
// interpreters with a lock of their own that import at the same time are admitted by one
// compare-and-swap, and a later one reads whose load it met and how it ended.
constexpr std::int64_t kFree = -1;
enum Outcome : std::int64_t { kLoading = 0, kLoaded = 1, kFailed = 2 };
constexpr std::int64_t load_word(std::int64_t interpreter, Outcome outcome) { return interpreter << 2 | outcome; }
std::atomic<std::int64_t> g_load{kFree};

using ExecFn = int (*)(PyObject*);
// The definition's own first execution step, once the entry point has put
// admitted_exec before it.
std::atomic<ExecFn> g_exec{nullptr};

constexpr const char* kState =
    "its state (the classes it holds, the binding library's tables of types) is made once for the whole process";

// The ImportError of a load refused by `word`, the admitted one's, in interpreter `self`.
std::string refusal(std::int64_t word, std::int64_t self) {
    const std::int64_t first = word >> 2;
    const auto outcome = static_cast<Outcome>(word & 3);
    if (outcome == kFailed)
        return fmt::format("corvexa cannot be loaded again in this process: its first load, in interpreter {}, "
                           "failed part-way (the error it raised says why), and {}, so a load that failed cannot "
                           "be made again in it; start a new process",
                           first, kState);
    if (first == self)
        return fmt::format("corvexa cannot be loaded twice in one process: this interpreter has loaded it "
                           "before, and {}; use the module object of the first load (put it back in "
                           "sys.modules['corvexa']), or start a new process",
                           kState);
    return fmt::format("corvexa can be loaded in one interpreter of a process only: interpreter {} has "
                       "loaded it, and {}, which interpreter {} cannot share; import it there, or run this "
                       "code in a process of its own",
                       first, kState, self);
}

// Admits the calling interpreter to the process's one load, or sets the ImportError of a
// later load and answers false.
bool admit_load() noexcept {
    const std::int64_t self = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (self < 0) return false;  // the error is set
    std::int64_t found = kFree;
    if (g_load.compare_exchange_strong(found, load_word(self, kLoading))) return true;
    try {
        PyErr_SetString(PyExc_ImportError, refusal(found, self).c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
    return false;
}

// The admitted load's outcome, which only its own interpreter writes.
void note_outcome(bool loaded) noexcept {
    const std::int64_t admitted = g_load.load() >> 2;
    g_load.store(load_word(admitted, loaded ? kLoaded : kFailed));
}

int admitted_exec(PyObject* module) {
    if (!admit_load()) return -1;
    const int result = g_exec.load()(module);
    note_outcome(result == 0);
    return result;
}

// Puts admitted_exec before the definition's execution steps; false when it has none.
// The binding library hands out one definition, which entry points running at once (in
// interpreters with a lock of their own) may both find unpatched: the step is noted, then
// swapped for admitted_exec, each by a compare-and-swap, so that admitted_exec never
// finds itself noted as the step it runs.
bool admit_at_exec(PyModuleDef* def) noexcept {
    for (PyModuleDef_Slot* slot = def->m_slots; slot != nullptr && slot->slot != 0; ++slot) {
        if (slot->slot != Py_mod_exec) continue;
        std::atomic_ref<void*> step(slot->value);
        void* own = step.load();
        if (own == reinterpret_cast<void*>(&admitted_exec)) return true;
        ExecFn none = nullptr;
        g_exec.compare_exchange_strong(none, reinterpret_cast<ExecFn>(own));
        step.compare_exchange_strong(own, reinterpret_cast<void*>(&admitted_exec));
        return true;
    }
    return false;
}

}  // namespace

PyObject* init_once_per_process(PyObject* (*init)()) noexcept {
    // A module that `init` makes itself: refused before it is made again.
    if (g_exec.load() == nullptr && g_load.load() != kFree) {
        (void)admit_load();  // sets the refusal
        return nullptr;
    }
    PyObject* made = init();
    if (made == nullptr) return nullptr;
    if (PyObject_TypeCheck(made, &PyModuleDef_Type)) {
        if (admit_at_exec(reinterpret_cast<PyModuleDef*>(made))) return made;
        // A definition with no execution step: nothing of it can fail after this.
        if (!admit_load()) return nullptr;
        note_outcome(true);
        return made;
    }
    if (!admit_load()) {
        Py_DECREF(made);
        return nullptr;
    }
    note_outcome(true);
    return made;
}

}  // namespace corvexa::python
