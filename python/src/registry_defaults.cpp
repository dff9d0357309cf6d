// Stand-ins for registration steps whose classes are not part of this build: a source
// that defines the step replaces the weak definition here at link time.
#include "registry.hpp"

namespace corvexa::python {

__attribute__((weak)) void register_tick_types(nanobind::module_&) {}

}  // namespace corvexa::python
