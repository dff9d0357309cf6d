#pragma once
// The `util` submodule of code lookups and conversions, and the module function
// `split_date_range`; both are steps of the import sequence.
#include <nanobind/nanobind.h>

namespace corvexa::python {

// Creates `util`, enters it in sys.modules as "corvexa.util" and adds it to the module.
void register_util_submodule(nanobind::module_& m);
void register_split_date_range(nanobind::module_& m);

}  // namespace corvexa::python
