#pragma once
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Private `_debug_*` functions that expose the protobuf codec to the differential tests.
void register_debug_hooks(nanobind::module_& m);

}  // namespace corvexa::python
