// The Python `AsyncClient`: the asyncio face of one connected `Client`. It owns nothing
// but the wrapped `Client` object; it connects off the event loop, closes on the
// runtime's blocking pool, and lets through only the awaitable market-data methods, the
// streaming lifecycle helpers and the `streaming` / `flat_files` members.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/async_bridge.hpp"
#include "support/async_result.hpp"
#include "client.hpp"
#include "config.hpp"
#include "credentials.hpp"
#include "support/collector.hpp"
#include "support/errors.hpp"
#include "support/py_api.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"

namespace nb = nanobind;

namespace corvexa::python {

// The names forwarded to the client's stream view and to the client, by exact name
// (kAsyncStreamNames, kAsyncClientNames).
#include "forwarding.inc"

namespace {

using async_runtime::BridgeTask;
using async_runtime::PyOutcome;

constexpr const char* kCloseFailed = "client close task failed";

struct PyAsyncClient {
    nb::object client;  // the wrapped Python Client; never replaced
};

nb::object wrap_core(ClientCorePtr core) {
    nb::object client = nb::cast(PyClient(std::move(core)));
    return nb::cast(PyAsyncClient{std::move(client)});
}

PyAsyncClient connect_now(const auth::Credentials& credentials, config::DirectConfig settings) {
    return PyAsyncClient{nb::cast(connect_blocking(credentials, std::move(settings)))};
}

// The awaitable connect: the runtime exists and is registered before the awaitable is
// made; the connect sequence runs on the runtime and the wrapping on its blocking pool.
nb::object connect_awaitable(auth::Credentials credentials, config::DirectConfig settings) {
    std::shared_ptr<util::Runtime> rt = runtime_from_config(settings.runtime);
    register_async_runtime(rt);
    auto make = [executor = rt->executor(), credentials = std::move(credentials),
                 settings = std::move(settings)]() mutable {
        return connect_core(executor, std::move(credentials), std::move(settings));
    };
    auto convert = [](ClientCorePtr&& core) { return wrap_core(std::move(core)); };
    return async_runtime::future_into_py(async_runtime::resolve_then_convert(std::move(make), std::move(convert)));
}

// The close procedure of the wrapped Client, on a blocking-pool thread under the
// interpreter lock; the event loop only awaits it. `result` is what the awaitable yields.
BridgeTask closing(std::shared_ptr<PyRef> client, std::shared_ptr<PyRef> result) {
    auto job = async_runtime::detail::on_blocking_pool(
        [client, result]() -> PyOutcome {
            nb::cast<PyClient&>(client->get()).close_impl();
            return PyOutcome::ok(PyRef(result->get()));
        },
        kCloseFailed, kCloseFailed);
    co_return co_await std::move(job);
}

}  // namespace

nb::object close_awaitable(nb::handle client_object, nb::handle result) {
    auto client = std::make_shared<PyRef>(client_object);
    auto value = std::make_shared<PyRef>(result);
    return async_runtime::future_into_py(closing(std::move(client), std::move(value)));
}

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

nb::object forward(const PyAsyncClient& self, const nb::str& name) {
    const std::string_view n = attribute_name_text(name);
    if (n.ends_with("_async")) {
        nb::object view = self.client.attr("market_data");
        if (auto found = lookup_attr(view, name)) return *found;
        // A Client without a flat-files namespace has nothing to offer here; the name
        // then falls through to the Client itself.
        if (auto flat_files = lookup_attr(self.client, nb::str("flat_files")))
            if (auto found = lookup_attr(*flat_files, name)) return *found;
        return self.client.attr(name);
    }
    if (listed(kAsyncStreamNames, n)) return self.client.attr("stream").attr(name);
    if (listed(kAsyncClientNames, n)) return self.client.attr(name);
    // The name as given, a NUL character or a lone surrogate included.
    PyErr_Format(PyExc_AttributeError,
                 "AsyncClient surfaces only `*_async` market-data methods plus streaming lifecycle helpers; %U is not "
                 "on the async surface. Use `Client` for the synchronous market-data methods.",
                 name.ptr());
    throw nb::python_error();
}

std::string repr(const PyAsyncClient& self) {
    nb::object inner = self.client.attr("__repr__")();
    if (!nb::isinstance<nb::str>(inner)) {
        const std::string text = "__repr__ returned non-string (type " +
                                 nb::cast<std::string>(nb::str(nb::handle(Py_TYPE(inner.ptr())).attr("__name__"))) +
                                 ")";
        throw nb::type_error(text.c_str());
    }
    std::string text = nb::cast<std::string>(inner);
    constexpr std::string_view from = "Client";
    constexpr std::string_view to = "AsyncClient";
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The wrapped client, which every method reaches, stays until this goes: a cycle through
// it is broken at the client's callback.
void async_client_refs(const PyAsyncClient& self, CollectorVisit& visit) { visit(self.client.ptr()); }

}  // namespace

void register_async_client(nb::module_& m) {
    nb::class_<PyAsyncClient> cls(
        m, "AsyncClient", nb::type_slots(kTraverseSlots<PyAsyncClient, async_client_refs>),
        "AsyncClient(creds, config)\n\n"
        "The client for asyncio code: every market-data method of Client.market_data is here with an _async "
        "twin that returns an awaitable, and the client's other methods are forwarded.\n\n"
        "Inside a coroutine build it with `await AsyncClient.connect(creds, config)` (or connect_from_file), which "
        "logs in and connects without blocking the event loop. The constructor does the same but blocks the "
        "calling thread until connected, for use outside a running event loop. Both raise as Client() does. "
        "`async with` closes the client on leaving:\n\n"
        "    async with await AsyncClient.connect(creds, Config.production()) as client:\n"
        "        quotes = await client.stock_history_quote_async(\"AAPL\", date=\"20240102\")");
    cls.def(
        "__init__",
        [](PyAsyncClient* self, const PyCredentials& creds, const PyConfig& config) {
            new (self) PyAsyncClient(connect_now(creds.value, config.snapshot()));
        },
        nb::arg("creds"), nb::arg("config"),
        "Connect, blocking the calling thread until the client is connected. Use it outside a running event "
        "loop; inside a coroutine, `await AsyncClient.connect(creds, config)` instead.");
    cls.def_static(
        "connect",
        [](const PyCredentials& creds, const PyConfig& config) {
            config::DirectConfig settings = config.snapshot();
            return connect_awaitable(creds.value, std::move(settings));
        },
        nb::arg("creds"), nb::arg("config"),
        nb::sig("def connect(creds: corvexa.Credentials, config: corvexa.Config) -> asyncio.Future[corvexa.AsyncClient]"),
        "Connect without blocking the event loop; the awaitable yields the connected AsyncClient. This is the way "
        "to build an AsyncClient inside a coroutine. Enter the result with `async with` so that the client is "
        "closed on exit:\n\n"
        "    async with await AsyncClient.connect(creds, config) as client:\n"
        "        rows = await client.option_history_quote_async(\"SPY\", \"20240119\", date=\"20240102\")");
    cls.def_static(
        "from_file",
        [](const std::string& path, const PyConfig* config) {
            auto [credentials, settings] = from_file_inputs(path, config);
            return connect_now(credentials, std::move(settings));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(),
        "Connect with a credentials file (e-mail on line 1, password on line 2), blocking the calling thread until "
        "the client is connected; without `config` the production configuration is used. Inside a coroutine use "
        "`await AsyncClient.connect_from_file(path, config)`.");
    cls.def_static(
        "connect_from_file",
        [](const std::string& path, const PyConfig* config) {
            auto [credentials, settings] = from_file_inputs(path, config);
            return connect_awaitable(std::move(credentials), std::move(settings));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(),
        nb::sig("def connect_from_file(path: str, config: corvexa.Config | None = None) "
                "-> asyncio.Future[corvexa.AsyncClient]"),
        "Connect with a credentials file (e-mail on line 1, password on line 2) without blocking the event loop; "
        "without `config` the production configuration is used. The file is read during the call, so a missing "
        "or malformed file raises at once; the awaitable yields the connected AsyncClient. Enter it with "
        "`async with` so that the client is closed on exit.");
    cls.def(
        "close", [](const PyAsyncClient& self) { return close_awaitable(self.client, nb::none()); },
        nb::sig("def close(self) -> asyncio.Future[None]"),
        "Close the client. The closing runs on the runtime's blocking pool, never on the event loop; the awaitable "
        "yields None. Closing twice does nothing.");
    cls.def("__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
            nb::sig("def __aenter__(self) -> asyncio.Future[corvexa.AsyncClient]"));
    def_exit(cls, "__aexit__",
        [](const PyAsyncClient& self, nb::handle, nb::handle, nb::handle) {
            return close_awaitable(self.client, nb::bool_(false));
        },
        nb::sig(kAexitSig));
    cls.def("__repr__", &repr);
    // Whatever the client or its market-data view has; the view's awaitable methods are
    // written into the stub's class body besides.
    cls.def("__getattr__", &forward, nb::arg("name"), nb::sig("def __getattr__(self, name: str) -> typing.Any"));
    export_name(m, "AsyncClient");
}

}  // namespace corvexa::python
