// The private test module. It is built beside `corvexa` for the tests only and never
// installed. It links against the `corvexa` extension module itself, so every hook works
// on that module's one copy of the process-wide state: the runtime and blocking pool, the
// logging bridge, the delivery-handler depth, the exception classes and the asyncio
// bridge. The classes `corvexa` registers are found through the binding library's shared
// type registry.
#include <nanobind/nanobind.h>

#include "hooks.hpp"

namespace nb = nanobind;

NB_MODULE(_corvexa_testing, m) {
    using namespace corvexa::python::testing;
    // The hooks raise corvexa's exception classes and return its classes, which exist
    // once its import sequence has run.
    nb::module_::import_("corvexa");
    m.doc() = "Test hooks for corvexa; not installed.";
    register_codec_hooks(m);
    register_surface_hooks(m);
    register_tick_list_hooks(m);
    register_async_hooks(m);
    register_stream_hooks(m);
}
