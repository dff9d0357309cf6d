#pragma once
// The Python `Client`: one connected historical client behind a mutex-protected slot that
// `close` empties. Views (`market_data`, `stream`, `flat_files`) and builders hold the
// client object (`ClientRef`, client_ref.hpp) and calls in flight their own shared reference to the core,
// so closing never cuts off a call already started; a view refuses new calls once the
// client is closed, and the close stops its streams.
#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/client/client.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/orva/client.hpp"
#include "corvexa/util/async.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "support/fork_safety.hpp"
#include "client_ref.hpp"
#include "market_data_view.hpp"

namespace corvexa::python {

// What a connected client owns: the historical client and the streaming side, which
// connects only when streaming starts. Made by connect_core only: in a child made by
// fork() the last reference leaks it instead of destroying it, since the threads its
// parts run on exist in the parent only.
struct ClientCore {
    orva::MarketDataClient market_data;
    std::shared_ptr<client::Client> streaming;
    std::uint64_t generation = process_generation();  // of the process that connected it
    // Set once by the Python client's close: the views taken before it hold the core too.
    mutable std::atomic<bool> closed{false};
};

// RuntimeError when `core` was connected in an ancestor process (inherited through fork()),
// or once its client is closed: a view taken earlier refuses a new call with the error the
// client itself gives. Calls already running go on.
void refuse_unusable(const ClientCore& core);

class CallbackHandle;

class PyClient {
public:
    explicit PyClient(ClientCorePtr core) : core_(std::move(core)) {}
    PyClient(PyClient&& o) noexcept : core_(std::move(o.core_)), generation_(o.generation_) {}
    PyClient(const PyClient&) = delete;
    PyClient& operator=(const PyClient&) = delete;
    PyClient& operator=(PyClient&&) = delete;

    // A new shared reference to the core client, or RuntimeError once closed or in a
    // child process that inherited the client.
    ClientCorePtr client_arc() const;
    // The same, or null where client_arc() raises.
    ClientCorePtr core_if_open() const noexcept;
    bool is_closed() const;
    // Empties the slot, stops streaming and (off the dispatcher) waits up to 5 s for the
    // consumer, warning when it takes longer; the core client goes with the last
    // reference. Idempotent. Raises what the warning raises.
    void close_impl();
    // For the collector: the registered streaming callable while only the core's streaming
    // state holds it, and its clear (both need the interpreter lock).
    PyObject* sole_callable() const noexcept;
    void clear_sole_callable() noexcept;
    // For the collector: the reconnect callable of the core's settings while this client
    // alone holds the core and nothing else shares the callable (no call in flight), else
    // null; and its release, which leaves the automatic
    // policy (needs the interpreter lock). Views and builders hold this client object, not
    // the core, so they leave the callable this client's to report.
    PyObject* sole_reconnect_callable() const noexcept;
    void release_sole_reconnect_callable() noexcept;

private:
    // The slot's lock; none in an inheriting child, where the parent's threads (one of
    // which may have held mutex_ at the fork) do not exist and the interpreter lock
    // serialises the callers.
    std::unique_lock<util::Mutex> lock_slot() const;
    bool inherited() const noexcept { return generation_ != process_generation(); }

    mutable util::Mutex mutex_;
    ClientCorePtr core_;
    std::uint64_t generation_ = process_generation();
};

// The streaming namespace of a client; the registered callback is its core's.
struct StreamView {
    ClientRef client;
};

void register_stream_view(nanobind::class_<StreamView>& cls);
// The stop of a client's stream, waiting for the dispatcher until `deadline`; false when
// it was left detached there (stop_with_callback).
bool stop_stream_until(const ClientCore& core, std::chrono::steady_clock::time_point deadline);
// The stop of a live session and its callback, for both faces: the session and the
// callback taken out in the state's one step (a reconnect that comes after finds no
// callback, and one that began before ends at the session's stop), the callback let go of
// under the interpreter lock, then the teardown without it, waiting until `deadline`; false
// when the dispatcher was left detached. Needs the interpreter lock.
bool stop_with_callback(client::StreamingState& state, std::chrono::steady_clock::time_point deadline);
// After a start that raised: the session it began stopped as stop_with_callback stops it,
// while `callback` is still the registered one and `generation` (its first step's) the
// current one (client::take_raised_start); never raises, so the start's own exception is the
// one its caller sees. Needs the interpreter lock.
void stop_raised_start(client::StreamingState& state, const std::shared_ptr<void>& callback,
                       std::uint64_t generation) noexcept;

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
