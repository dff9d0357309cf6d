#pragma once
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Registers the row classes, typed lists and list iterators of every record type.
void register_tick_types(nanobind::module_& m);

}  // namespace corvexa::python
