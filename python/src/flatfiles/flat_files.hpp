#pragma once
// Flat files from Python: the `flat_files` namespace of a client with its row lists, and
// the client's download to a path. The work is the core client's; this layer converts
// arguments and results only.
#include <nanobind/nanobind.h>

#include "client.hpp"

namespace corvexa::python {

// FlatFilesNamespace and FlatFileRowList.
void register_flat_files(nanobind::module_& m);
// A new FlatFilesNamespace over the Python `Client` `client`; RuntimeError once it is
// closed (Client.flat_files, MarketDataClient.flat_files).
nanobind::object flat_files_namespace(nanobind::handle client);
// Client.flat_files, Client.flatfile_to_path and Client.flatfile_to_path_async.
void register_client_flat_files(nanobind::class_<PyClient>& client);

}  // namespace corvexa::python
