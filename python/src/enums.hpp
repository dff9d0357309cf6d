#pragma once
// The string enums of `corvexa` (Right, Venue, Interval, RateType, RequestType, Version):
// frozen members that carry their wire text as `value`.
#include <nanobind/nanobind.h>

namespace corvexa::python {

void register_string_enums(nanobind::module_& m);

}  // namespace corvexa::python
