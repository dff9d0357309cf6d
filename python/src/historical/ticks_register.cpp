// Module registration of the tick classes: every record type of the tick table gets its
// row class, typed list and iterator from the same templates.
#include "support/registry.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "support/py_support.hpp"
#include "historical/string_list.hpp"

#include "historical/ticks/py_list.hpp"
#include "historical/ticks/py_row.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

template <class T>
void bind_tick(nb::module_& m) {
    // Names are string literals from the generated tables, so .data() is terminated.
    bind_row_class<T>(m);
    bind_list_class<T>(m);
    export_name(m, kvbe::TickTraits<T>::name.data());
    export_name(m, TickPy<T>::list_name.data());
    export_name(m, TickPy<T>::iter_name.data());
}

struct TickBinding {
    std::string_view name;
    void (*bind)(nb::module_&);
};

}  // namespace

void register_tick_types(nb::module_& m) {
    // Users meet the classes in `__all__` by row-type name, whatever the order of the
    // tick table.
    std::vector<TickBinding> bindings;
#define CORVEXA_BIND_TICK(T) bindings.push_back({kvbe::TickTraits<kvbe::T>::name, &bind_tick<kvbe::T>});
    CORVEXA_FOR_EACH_TICK(CORVEXA_BIND_TICK)
#undef CORVEXA_BIND_TICK
    std::ranges::sort(bindings, {}, &TickBinding::name);
    for (const TickBinding& b : bindings) b.bind(m);
    register_string_list(m);
    m.attr("_ThreadAffinityError") = nb::handle(list_detail::thread_affinity_error());
}

}  // namespace corvexa::python
