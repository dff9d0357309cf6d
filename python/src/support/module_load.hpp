#pragma once
// The module's one load per process. Its state is the process's, not an interpreter's:
// the classes it holds (HeldClass), the binding library's tables of types and the
// process-wide installations of the import. A second interpreter that made classes of its
// own would leave the first one's objects unknown to the shared tables, and a second load
// in the same interpreter would register every class again over the first. (From 3.12 an
// isolated interpreter refuses the module itself, by the Py_mod_multiple_interpreters
// slot of nanobind's definition; a legacy one ignores the slot, and 3.11 has none.)
#include <Python.h>

namespace corvexa::python {

// The module's entry point around the binding library's `init`: the first module made in
// the process loads; every later one fails with an ImportError that says why: another
// interpreter loaded the module, or this one did already (the first module object was
// dropped from `sys.modules`), or the first load failed part-way, which cannot be made
// again in the process. Where `init` hands back a
// module definition (multi-phase initialisation), the check runs as the first step of
// each module's execution, in the interpreter that imports, which is where the
// interpreter is known from Python 3.13 on: there the entry point itself runs in the
// main interpreter for a subinterpreter's import. Where `init` makes the module itself,
// the check runs before it.
PyObject* init_once_per_process(PyObject* (*init)()) noexcept;

}  // namespace corvexa::python
