#pragma once
// StringList: the answer of the one-column list endpoints (symbols, dates, expirations,
// strikes) with the name of the column it came from, which names its tables' column.
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace corvexa::python {

// A new StringList of `strings`, in order, labelled `column`.
nanobind::object make_string_list(std::vector<std::string> strings, std::string column);

// Registers StringList and StringListIter and adds them to `__all__`.
void register_string_list(nanobind::module_& m);

}  // namespace corvexa::python
