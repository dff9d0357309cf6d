// The extension module `corvexa`.
#include <nanobind/nanobind.h>

#include "debug_hooks.hpp"
#include "registry.hpp"

namespace nb = nanobind;

NB_MODULE(corvexa, m) {
    m.doc() = "Client library for the Velquor market-data service.";
    m.attr("__version__") = "0.5.0";
    corvexa::python::register_debug_hooks(m);
    corvexa::python::register_tick_types(m);
}
