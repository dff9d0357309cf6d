#pragma once
// The four pulls of an endpoint from its converted arguments, declared only. Their
// definitions (endpoint_runs.hpp) bring in the core's request road and the runtime; they
// are compiled once per row type, in the generated python/pulls/<row>.cpp, so the units
// that bind the endpoints parse none of that.
#include <nanobind/nanobind.h>

#include "historical/endpoint_args.hpp"
#include "market_data_view.hpp"

namespace corvexa::python {

// The row type of the endpoints that answer with one column of texts: their pulls give
// a StringList labelled with that column.
struct StringListPull {
    using Row = StringListPull;
};

// T is the endpoint's row type.
template <class T, Rows R = Rows::Typed>
nanobind::object run_list(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args);

template <class T, Rows R = Rows::Typed>
nanobind::object run_list_async(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args);

template <class T>
void run_stream(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args, nanobind::handle handler);

template <class T>
nanobind::object run_stream_async(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args,
                                  nanobind::handle handler);

}  // namespace corvexa::python
