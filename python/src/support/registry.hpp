#pragma once
// Registration steps of the import sequence that live in their own source files.
#include <nanobind/nanobind.h>

namespace corvexa::python {

// The tick row classes with their list and iterator classes, in the module's order. Each
// class is added through `export_name`/`export_attr` (py_support.hpp) so `__all__`
// follows the sequence.
void register_tick_types(nanobind::module_& m);

// The four `__bench_flood_events*` delivery benchmarks, the module's last functions.
void register_bench_functions(nanobind::module_& m);
// decode_response_bytes: recorded responses replayed into typed lists.
void register_replay(nanobind::module_& m);

}  // namespace corvexa::python
