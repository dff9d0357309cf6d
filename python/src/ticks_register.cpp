// Module registration of the tick classes: every record type of the tick table gets its
// row class, typed list and iterator from the same templates.
#include "registry.hpp"

#include "ticks/debug_lists.hpp"
#include "ticks/py_list.hpp"
#include "ticks/py_row.hpp"

namespace nb = nanobind;

namespace corvexa::python {

void register_tick_types(nb::module_& m) {
#define CORVEXA_BIND_TICK(T)               \
    bind_row_class<kvbe::T>(m);            \
    bind_list_class<kvbe::T>(m);
    CORVEXA_FOR_EACH_TICK(CORVEXA_BIND_TICK)
#undef CORVEXA_BIND_TICK
    register_tick_list_hooks(m);
    m.attr("_ThreadAffinityError") = nb::handle(list_detail::thread_affinity_error());
}

}  // namespace corvexa::python
