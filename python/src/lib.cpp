// The extension module `corvexa`: the import sequence. Each step adds its names to the
// module (and to `__all__`) in the order users see them; the first failure ends the
// import with that error. The sequence does no network work and starts no thread.
#include <nanobind/nanobind.h>

#include "client.hpp"
#include "config.hpp"
#include "corvexa/client/streaming_state.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/version.hpp"
#include "credentials.hpp"
#include "support/async_bridge.hpp"
#include "support/enums.hpp"
#include "support/errors.hpp"
#include "flatfiles/flat_files.hpp"
#include "streaming/fluent.hpp"
#include "support/fork_safety.hpp"
#include "support/held_class.hpp"
#include "streaming/stream_events.hpp"
#include "streaming/streaming_client.hpp"
#include "support/logging_bridge.hpp"
#include "support/module_load.hpp"
#include "support/py_support.hpp"
#include "support/registry.hpp"
#include "util_module.hpp"

namespace nb = nanobind;

// nanobind's entry point under another name: the module's own, below, admits the load
// before nanobind sets up anything of it.
#define PyInit_corvexa corvexa_nanobind_entry
NB_MODULE(corvexa, m) {
    using namespace corvexa::python;
    m.doc() =
        "Native client library for the Velquor market-data service. All data parsing, gRPC communication and TCP "
        "streaming run in compiled code; Python is only the interface.";
    m.attr("__version__") = CORVEXA_VERSION;

    // Process-wide installations; their outcome does not stop the import.
    (void)corvexa::util::install_crypto_provider();
    install_shutdown_hook();
    corvexa::client::set_given_up_hook(&give_up_waiting_for);
    install_fork_handlers();
    install_logging_bridge();
    async_runtime::install_async_bridge();

    register_credentials(m);
    register_config(m);
    register_client_classes(m);
    register_async_client(m);
    register_streaming_client(m);
    register_market_data_client(m);
    register_streaming_session(m);
    register_fluent(m);
    register_flat_files(m);
    register_kesta_event_classes(m);
    register_tick_types(m);
    register_generated_market_data_builders(m);
    register_string_enums(m);
    register_util_submodule(m);
    register_exceptions(m);
    register_replay(m);
    register_split_date_range(m);
    register_client_functions(m);
    register_bench_functions(m);
    hold_module_classes(m);
}
#undef PyInit_corvexa

// The entry point Python calls: the module loads in one interpreter of a process, once.
extern "C" NB_EXPORT PyObject* PyInit_corvexa(void) {
    return corvexa::python::init_once_per_process(&corvexa_nanobind_entry);
}
