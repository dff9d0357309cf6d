#pragma once
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Private `_debug_*` functions through which the tests reach what no public call exposes
// yet: core errors of every kind, the argument converters, log events from any thread,
// configuration snapshots and the process-wide runtime.
void register_surface_debug_hooks(nanobind::module_& m);

}  // namespace corvexa::python
