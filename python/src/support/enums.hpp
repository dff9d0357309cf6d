#pragma once
// The string enums of `corvexa` (Right, Venue, Interval, RateType, RequestType, Version):
// frozen members that carry their wire text as `value`.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>

namespace corvexa::python {

void register_string_enums(nanobind::module_& m);

// SipHash-1-3 with both keys zero: a hash that is the same in every process.
std::uint64_t siphash13(std::string_view data);

}  // namespace corvexa::python
