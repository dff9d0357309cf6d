#pragma once
// The private test module `_corvexa_testing`: hooks through which the tests reach what no
// public call exposes. Each step adds its `_debug_*` functions to the module.
#include <nanobind/nanobind.h>

namespace corvexa::python::testing {

// The protobuf codec, for the differential tests against an independent implementation.
void register_codec_hooks(nanobind::module_& m);
// Core errors of every kind, the argument converters, log events from any thread,
// configuration snapshots, the process-wide runtime and the blocking bridge.
void register_surface_hooks(nanobind::module_& m);
// Typed lists decoded from recorded chunks or re-made with another column presence.
void register_tick_list_hooks(nanobind::module_& m);
// Awaitables over requests whose conversion step behaves as the test asks.
void register_async_hooks(nanobind::module_& m);
// Streamed events of every class with chosen fields, and the subscription converters.
void register_stream_hooks(nanobind::module_& m);

// The type's tp_name, read through the full API (type_slot.cpp).
const char* full_api_type_name(PyObject* o);

}  // namespace corvexa::python::testing
