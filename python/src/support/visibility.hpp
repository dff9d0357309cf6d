#pragma once
// The private test module links against this module and calls some of its functions.
// Functions keep default visibility, except those whose signature names a nanobind type:
// nanobind declares its types hidden, which hides such a function too. A function of that
// kind that the test module calls is marked with this.
#define CORVEXA_PY_VISIBLE __attribute__((visibility("default")))
