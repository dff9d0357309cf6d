#pragma once
// Awaitables for results known at call time, bound to the caller's running event loop.
#include <nanobind/nanobind.h>

namespace corvexa::python {

// A future of the running asyncio loop already resolved to `value`. Without a running
// loop this raises asyncio's RuntimeError.
nanobind::object resolved_awaitable(nanobind::object value);

}  // namespace corvexa::python
