#pragma once
// The read-only Python classes of streamed events, and the conversion of a core event
// into one of them. Both need the interpreter lock.
#include <nanobind/nanobind.h>

#include "corvexa/kesta/events.hpp"
#include "support/visibility.hpp"

namespace corvexa::python {

// A new Python event object; the contract's root text stays shared with the core.
CORVEXA_PY_VISIBLE nanobind::object kesta_event_to_typed(const kesta::StreamEvent& event);
CORVEXA_PY_VISIBLE nanobind::object kesta_data_to_typed(const kesta::StreamData& event);
CORVEXA_PY_VISIBLE nanobind::object kesta_control_to_typed(const kesta::StreamControl& event);
// The same, moving the event's content (its contract reference included) into the object.
CORVEXA_PY_VISIBLE nanobind::object kesta_data_to_typed(kesta::StreamData&& event);
CORVEXA_PY_VISIBLE nanobind::object kesta_control_to_typed(kesta::StreamControl&& event);

// ContractRef and the 23 event classes, in the module's order.
void register_kesta_event_classes(nanobind::module_& m);

}  // namespace corvexa::python
