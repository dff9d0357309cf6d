#pragma once
// The Python `Client`: one connected historical client behind a mutex-protected slot that
// `close` empties. Views (`market_data`) and calls in flight hold their own shared
// reference, so closing never cuts off work already started.
#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <string>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/client/client.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/util/async.hpp"

namespace corvexa::python {

// What a connected client owns: the historical client and the streaming side, which
// connects only when streaming starts.
struct ClientCore {
    orva::MarketDataClient market_data;
    std::shared_ptr<client::Client> streaming;
};

using ClientCorePtr = std::shared_ptr<const ClientCore>;

class PyClient {
public:
    explicit PyClient(ClientCorePtr core) : core_(std::move(core)) {}
    PyClient(PyClient&& o) noexcept : core_(std::move(o.core_)) {}
    PyClient(const PyClient&) = delete;
    PyClient& operator=(const PyClient&) = delete;
    PyClient& operator=(PyClient&&) = delete;

    // A new shared reference to the core client, or RuntimeError once closed.
    ClientCorePtr client_arc() const;
    bool is_closed() const;
    // Empties the slot; the core client goes with the last reference. Idempotent.
    void close_impl();

private:
    mutable std::mutex mutex_;
    ClientCorePtr core_;
};

// The historical surface of one client; it keeps the core client alive for calls made
// through it.
struct MarketDataView {
    ClientCorePtr core;
};

// The endpoint methods of the view, and (after MarketDataClient) the endpoints' builder
// classes: one row of the endpoint table each.
void register_market_data_endpoints(nanobind::class_<MarketDataView>& view);
void register_generated_market_data_builders(nanobind::module_& m);

// The core connect sequence (validation, login, channel pool, request semaphore) as a
// task on `executor`; nothing runs before it is first resumed. Every constructor, the
// blocking ones and the awaitable `AsyncClient.connect`, connects through it.
util::Task<ClientCorePtr> connect_core(util::Executor executor, auth::Credentials credentials,
                                       config::DirectConfig settings);

// The blocking connect behind every constructor: runtime from the settings' runtime
// section, the delivery-handler guard, then the login and channel pool through the
// blocking bridge. Raises the mapped exception on failure.
PyClient connect_blocking(const auth::Credentials& credentials, config::DirectConfig settings);

class PyConfig;

// What a `from_file` constructor connects with: the credentials of the two-line file at
// `path`, and the snapshot of `config`, else the production configuration. Raises at once.
struct FileConnectInputs {
    auth::Credentials credentials;
    config::DirectConfig settings;
};
FileConnectInputs from_file_inputs(const std::string& path, const PyConfig* config);

// An awaitable of the running loop that runs `close_impl` of the Python `Client`
// `client` on a blocking-pool thread (the event loop only awaits it) and yields `result`;
// a close task that cannot be joined fails it with "client close task failed: ...".
nanobind::object close_awaitable(nanobind::handle client, nanobind::handle result);

// Client and MarketDataView, then AsyncClient (async_client.cpp) and MarketDataClient
// (market_data_client.cpp).
void register_client_classes(nanobind::module_& m);
void register_async_client(nanobind::module_& m);
void register_market_data_client(nanobind::module_& m);
// The module function that lists the names MarketDataClient refuses.
void register_client_functions(nanobind::module_& m);

}  // namespace corvexa::python
