#pragma once
// The Python `Credentials`: one core credentials value, never shown to Python.
#include <nanobind/nanobind.h>

#include <string_view>

#include "corvexa/auth/credentials.hpp"

namespace corvexa::python {

struct PyCredentials {
    auth::Credentials value;
};

// The UTF-8 text of a Python str, borrowed from it. Secrets arrive as `nb::str` so they are
// copied once, straight into the core's wiping buffers, and no intermediate std::string
// is left holding them.
std::string_view str_view(const nanobind::str& s);

void register_credentials(nanobind::module_& m);

}  // namespace corvexa::python
