// The Python `MarketDataClient`: a connected `Client` shown without its streaming side.
// Streaming members are refused by name; every other unknown attribute is looked up on
// the market-data view and then on the wrapped client.
#include <nanobind/stl/string.h>

#include <array>
#include <string>
#include <string_view>

#include "support/async_result.hpp"
#include "client.hpp"
#include "config.hpp"
#include "credentials.hpp"
#include "support/collector.hpp"
#include "support/errors.hpp"
#include "flatfiles/flat_files.hpp"
#include "support/py_api.hpp"
#include "support/py_support.hpp"

namespace nb = nanobind;

namespace corvexa::python {

// The streaming names refused by name (kKestaTouchingMethods).
#include "forwarding.inc"

namespace {

struct PyMarketDataClient {
    nb::object client;  // the wrapped Python Client

    PyClient& inner() const { return nb::cast<PyClient&>(client); }
};

PyMarketDataClient wrap_connected(const auth::Credentials& credentials, config::DirectConfig settings) {
    return PyMarketDataClient{nb::cast(connect_blocking(credentials, std::move(settings)))};
}

bool is_refused(std::string_view name) {
    for (std::string_view n : kKestaTouchingMethods)
        if (n == name) return true;
    return false;
}

nb::object forward(const PyMarketDataClient& self, const nb::str& name) {
    const std::string_view n = attribute_name_text(name);
    if (is_refused(n)) {
        const std::string text = "MarketDataClient is the standalone market-data surface and does not expose " +
                                 std::string(n) +
                                 ". Use StreamingClient(creds, config) for streaming, or Client(creds, config) for the "
                                 "unified handle.";
        throw nb::attribute_error(text.c_str());
    }
    if (auto found = lookup_attr(self.client.attr("market_data"), name)) return *found;
    return self.client.attr(name);
}

}  // namespace

void register_client_functions(nb::module_& m) {
    export_function(
        m, "_blocked_kesta_methods",
        [] {
            nb::list out;
            for (std::string_view n : kKestaTouchingMethods) out.append(nb::str(n.data(), n.size()));
            return out;
        },
        nb::sig("def _blocked_kesta_methods() -> list[str]"),
        "Private (leading underscore): the streaming member names MarketDataClient refuses, so the list can be "
        "inspected without credentials.");
}

namespace {

// The wrapped client, which every method reaches, stays until this goes: a cycle through
// it is broken at the client's callback.
void market_data_client_refs(const PyMarketDataClient& self, CollectorVisit& visit) { visit(self.client.ptr()); }

}  // namespace

void register_market_data_client(nb::module_& m) {
    nb::class_<PyMarketDataClient> cls(
        m, "MarketDataClient", nb::is_final(), nb::type_slots(kTraverseSlots<PyMarketDataClient, market_data_client_refs>),
        "MarketDataClient(creds, config)\n\n"
        "A standalone market-data-only client: it opens only the market-data channel and authenticates once, at "
        "construction. Streaming and subscribe methods raise AttributeError; use StreamingClient or Client for "
        "them.");
    cls.def(
        "__init__",
        [](PyMarketDataClient* self, const PyCredentials& creds, const PyConfig& config) {
            new (self) PyMarketDataClient(wrap_connected(creds.value, config.snapshot()));
        },
        nb::arg("creds"), nb::arg("config"));
    cls.def_static(
        "from_file",
        [](const std::string& path, const PyConfig* config) {
            auto [credentials, settings] = from_file_inputs(path, config);
            return wrap_connected(credentials, std::move(settings));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(),
        "Connect with a credentials file (e-mail on line 1, password on line 2):\n\n"
        "    MarketDataClient.from_file(\"creds.txt\")                 # production\n"
        "    MarketDataClient.from_file(\"creds.txt\", Config.dev())   # development");
    cls.def_prop_ro(
        "flat_files", [](const PyMarketDataClient& self) { return flat_files_namespace(self.client); },
        nb::for_getter(nb::sig("def flat_files(self) -> corvexa.FlatFilesNamespace")),
        "A new flat-files handle over this client on every access.");
    cls.def(
        "close", [](const PyMarketDataClient& self) { self.inner().close_impl(); },
        "Close the client. Prefer a with block over the client, which closes it on leaving the block.");
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> corvexa.MarketDataClient"));
    def_exit(cls, "__exit__",
        [](const PyMarketDataClient& self, nb::handle, nb::handle, nb::handle) {
            self.inner().close_impl();
            return false;
        },
        nb::sig(kExitSig));
    cls.def("__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
            nb::sig("def __aenter__(self) -> asyncio.Future[corvexa.MarketDataClient]"));
    def_exit(cls, "__aexit__",
        [](const PyMarketDataClient& self, nb::handle, nb::handle, nb::handle) {
            self.inner().close_impl();
            return resolved_awaitable(nb::bool_(false));
        },
        nb::sig(kAexitSig));
    cls.def("__repr__", [](const PyMarketDataClient&) { return "MarketDataClient(connected)"; });
    cls.def("__getattr__", &forward, nb::arg("name"), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
    export_name(m, "MarketDataClient");
}

}  // namespace corvexa::python
