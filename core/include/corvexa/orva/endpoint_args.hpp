#pragma once
// The failure of an endpoint's argument handling.
#include <string>
#include <variant>

#include "corvexa/error.hpp"

namespace corvexa::orva {

struct EndpointError {
    struct InvalidParams { std::string message; };    // a bad parameter (e.g. a date)
    struct Wrapped { Error error; };                  // a core error, passed on
    struct UnknownEndpoint { std::string message; };  // a bad endpoint name
    std::variant<InvalidParams, Wrapped, UnknownEndpoint> v;
};

// InvalidParams becomes Error::config_invalid("endpoint.params", message),
// UnknownEndpoint Error::config_invalid("endpoint.name", message); a wrapped Error
// comes back unchanged.
Error to_error(EndpointError e);

}  // namespace corvexa::orva
