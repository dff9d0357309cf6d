#pragma once
// The Python `Credentials`: one core credentials value, never shown to Python.
#include <nanobind/nanobind.h>

#include "corvexa/auth/credentials.hpp"

namespace corvexa::python {

struct PyCredentials {
    auth::Credentials value;
};

void register_credentials(nanobind::module_& m);

}  // namespace corvexa::python
