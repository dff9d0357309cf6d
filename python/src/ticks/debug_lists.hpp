#pragma once
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Private `_debug_*` functions over the typed lists (tests only).
void register_tick_list_hooks(nanobind::module_& m);

}  // namespace corvexa::python
