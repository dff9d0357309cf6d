#include "corvexa/orva/endpoint_args.hpp"

#include "util/overloaded.hpp"

namespace corvexa::orva {

Error to_error(EndpointError e) {
    return std::visit(util::overloaded{
                          [](EndpointError::InvalidParams& p) { return Error::config_invalid("endpoint.params", p.message); },
                          [](EndpointError::Wrapped& w) { return std::move(w.error); },
                          [](EndpointError::UnknownEndpoint& u) { return Error::config_invalid("endpoint.name", u.message); },
                      },
                      e.v);
}

}  // namespace corvexa::orva
