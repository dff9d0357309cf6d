// Test hooks over the asyncio bridge: an awaitable whose request and conversion step fail
// in the ways the bridge must survive.
#include "hooks.hpp"

#include <nanobind/stl/string.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/async_bridge.hpp"

namespace nb = nanobind;

namespace corvexa::python::testing {

namespace {

// A request that yields `value` at once, or fails with a configuration error when it is
// negative.
util::Task<int> immediate(int value) {
    if (value < 0) co_return fail(Error::config_internal("debug request failed"));
    co_return value;
}

// An awaitable over `immediate(value)` whose converter behaves as `mode` says: "value"
// (the number), "raise" (a ValueError), "throw_text" (a C++ exception with a text),
// "throw_other" (a C++ exception without one), "no_memory" (the interpreter's own
// MemoryError, without a text), "bad_alloc" (the allocator's refusal), "slow" (the number
// after 0.3 s with the interpreter lock released); "request_throw" makes the request itself
// throw. With `settling`, the awaitable is the one whose future settles when its task ends.
nb::object async_convert(int value, std::string mode, bool settling) {
    auto make = [value, request_throws = mode == "request_throw"] {
        if (request_throws) throw std::runtime_error("request broke");
        return immediate(value);
    };
    auto convert = [mode = std::move(mode)](int v) -> nb::object {
        if (mode == "slow") nb::module_::import_("time").attr("sleep")(0.3);
        if (mode == "raise") throw nb::value_error("converter refused");
        if (mode == "throw_text") throw std::runtime_error("converter broke");
        if (mode == "throw_other") throw 7;
        if (mode == "no_memory") {
            PyErr_NoMemory();
            throw nb::python_error();
        }
        if (mode == "bad_alloc") throw std::bad_alloc();
        return nb::int_(v);
    };
    auto task = async_runtime::resolve_then_convert(std::move(make), std::move(convert));
    if (settling) return async_runtime::future_into_py_settling(std::move(task));
    return async_runtime::future_into_py(std::move(task));
}

}  // namespace

void register_async_hooks(nb::module_& m) {
    m.def("_debug_async_convert", &async_convert, nb::arg("value"), nb::arg("mode"), nb::arg("settling") = false);
}

}  // namespace corvexa::python::testing
