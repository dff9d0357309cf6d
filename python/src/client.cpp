// The Python `Client` and its `MarketDataView`: construction (exactly one way of
// authenticating, the configuration resolved, the blocking connect), the accessors and
// the close procedure.
#include "client.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async_result.hpp"
#include "support/blocking.hpp"
#include "support/collector.hpp"
#include "config.hpp"
#include "credentials.hpp"
#include "support/errors.hpp"
#include "flatfiles/flat_files.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"
#include "streaming/record_batch_stream.hpp"
#include "streaming/stream_delivery.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

constexpr const char* kClosedClient = "client is closed; construct a new client to make further calls";
constexpr const char* kInheritedClient =
    "client belongs to the parent process: it was created before fork() and cannot be used in a child process; "
    "construct a new client in this process";

constexpr const char* kMissingAuth =
    "no authentication argument given — pass api_key=..., the email=... and password=... pair, or credentials=...";
constexpr const char* kConflictingAuth =
    "conflicting authentication arguments — pass exactly one of api_key, the email/password pair, or credentials";
constexpr const char* kIncompletePair = "email/password authentication needs both email= and password=";

util::Task<std::string> read_session_uuid(ClientCorePtr core) {
    auto reading = core->market_data.session_uuid();
    co_return co_await std::move(reading);
}

auth::Credentials choose_credentials(const PyCredentials* credentials, const std::optional<nb::str>& api_key,
                                     const std::optional<std::string>& email, const std::optional<nb::str>& password) {
    if (email) {
        if (credentials || api_key) config_err(kConflictingAuth).raise();
        if (!password) config_err(kIncompletePair).raise();
        return auth::Credentials(*email, std::string(str_view(*password)));
    }
    const int given = int(api_key.has_value()) + int(credentials != nullptr) + int(password.has_value());
    if (given == 0) config_err(kMissingAuth).raise();
    if (given > 1) config_err(kConflictingAuth).raise();
    if (api_key) return auth::Credentials::api_key(str_view(*api_key));
    if (credentials) return credentials->value;
    config_err(kIncompletePair).raise();
}

const char* tier_label(int code) {
    switch (code) {
        case 0: return "Free";
        case 1: return "Value";
        case 2: return "Standard";
        case 3: return "Pro";
        default: return "Unknown";
    }
}

}  // namespace

util::Task<ClientCorePtr> connect_core(util::Executor executor, auth::Credentials credentials,
                                       config::DirectConfig settings) {
    orva::ConnectOptions options;
    options.login.extra_ca_pem = settings.auth.extra_ca_pem;
    config::DirectConfig streaming_settings = settings;
    // Only the streaming side reconnects: the client's one copy of a reconnect callable is
    // there, where the Python client can report it to the collector.
    settings.reconnect.policy = config::ReconnectPolicy();
    auto connecting =
        orva::MarketDataClient::connect(std::move(executor), credentials, std::move(settings), std::move(options));
    Result<orva::MarketDataClient> client = co_await std::move(connecting);
    if (!client) co_return fail(std::move(client.error()));
    auto streaming = std::make_shared<client::Client>(nullptr, credentials, std::move(streaming_settings),
                                                      client->tier_codes());
    co_return ClientCorePtr(new ClientCore{std::move(*client), std::move(streaming)}, [](const ClientCore* core) {
        if (core->generation == process_generation()) delete core;
    });
}

void refuse_unusable(const ClientCore& core) {
    if (core.generation != process_generation())
        throw nb::builtin_exception(nb::exception_type::runtime_error, kInheritedClient);
    if (core.closed.load()) throw nb::builtin_exception(nb::exception_type::runtime_error, kClosedClient);
}

std::unique_lock<util::Mutex> PyClient::lock_slot() const {
    return inherited() ? std::unique_lock<util::Mutex>() : std::unique_lock(mutex_);
}

ClientCorePtr PyClient::client_arc() const {
    if (inherited()) throw nb::builtin_exception(nb::exception_type::runtime_error, kInheritedClient);
    std::lock_guard lock(mutex_);
    if (!core_) throw nb::builtin_exception(nb::exception_type::runtime_error, kClosedClient);
    return core_;
}

ClientCorePtr PyClient::core_if_open() const noexcept {
    if (inherited()) return nullptr;
    std::lock_guard lock(mutex_);
    return core_;
}

ClientRef ClientRef::of(nb::handle client) {
    (void)nb::cast<const PyClient&>(client).client_arc();
    return ClientRef(nb::borrow(client));
}

ClientCorePtr ClientRef::core() const { return nb::inst_ptr<PyClient>(client_)->client_arc(); }

ClientCorePtr ClientRef::core_if_open() const noexcept { return nb::inst_ptr<PyClient>(client_)->core_if_open(); }

bool PyClient::is_closed() const {
    auto lock = lock_slot();
    return core_ == nullptr;
}

void PyClient::close_impl() {
    ClientCorePtr taken;
    {
        auto lock = lock_slot();
        taken.swap(core_);
    }
    // In a child that inherited the client, its streaming threads exist in the parent only.
    if (!taken || taken->generation != process_generation()) return;
    // Before the streaming side closes: a view that starts a stream after this refuses,
    // and one whose start was already past its check is refused by the core client.
    taken->closed.store(true);
    const auto deadline = drain_deadline();
    const bool drained = without_gil([&] {
        client::StreamSurface surface(*taken->streaming);
        const bool on_dispatcher = surface.current_thread_is_dispatcher();
        // A dispatcher left detached still holds its client, so the drain could only time out.
        if (!taken->streaming->close(deadline)) return false;
        return on_dispatcher || surface.await_drain(time_left(deadline));
    });
    if (!drained) {
        const std::string text = "client close drain timed out after " + std::to_string(client::kTeardownBound.count()) +
                                 "ms; the streaming session's " + kDrainWaitedFor;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) != 0) throw nb::python_error();
    }
    // The last reference closes the channel pool; that only posts work to the runtime.
}

PyClient connect_blocking(const auth::Credentials& credentials, config::DirectConfig settings) {
    std::shared_ptr<util::Runtime> rt = runtime_from_config(settings.runtime);
    register_async_runtime(rt);
    refuse_inside_delivery_handler();
    auto connecting = connect_core(rt->executor(), credentials, std::move(settings));
    return PyClient(run_blocking(std::move(connecting)));
}

FileConnectInputs from_file_inputs(const std::string& path, const PyConfig* config) {
    auth::Credentials credentials = value_or_raise(auth::Credentials::from_file(path));
    config::DirectConfig settings = config ? config->snapshot() : value_or_raise(config::DirectConfig::try_production());
    return {std::move(credentials), std::move(settings)};
}

namespace {

// The streaming side of `core` while nothing but the holder of `core` reaches its settings:
// no view, builder, call in flight or reader shares the core or its streaming client.
client::Client* sole_streaming(const ClientCorePtr& core) noexcept {
    if (!core || core.use_count() != 1 || core->generation != process_generation()) return nullptr;
    return core->streaming.use_count() == 1 ? core->streaming.get() : nullptr;
}

}  // namespace

PyObject* PyClient::sole_reconnect_callable() const noexcept {
    auto lock = lock_slot();
    const client::Client* streaming = sole_streaming(core_);
    return streaming ? owned_reconnect_callable(streaming->config()) : nullptr;
}

PyObject* PyClient::sole_callable() const noexcept {
    auto lock = lock_slot();
    if (!core_ || inherited()) return nullptr;
    return python::sole_callable(core_->streaming->streaming_state().get());
}

void PyClient::clear_sole_callable() noexcept {
    std::shared_ptr<client::StreamingState> state;
    {
        auto lock = lock_slot();
        if (core_ && !inherited()) state = core_->streaming->streaming_state();
    }
    python::clear_sole_callable(state.get());
}

void PyClient::release_sole_reconnect_callable() noexcept {
    config::ReconnectPolicy released;
    {
        auto lock = lock_slot();
        client::Client* streaming = sole_streaming(core_);
        if (streaming && owned_reconnect_callable(streaming->config())) released = streaming->take_reconnect_policy();
    }
    // `released` goes here, after the slot's lock: its callable's release may run Python code.
}

namespace {

// The client counts its registered streaming callable while no session runs, and the
// reconnect callable of the core's settings while it alone holds that core: its views and
// builders hold the client object instead, and report that.
void client_refs(const PyClient& self, CollectorVisit& visit) {
    visit(self.sole_callable());
    visit(self.sole_reconnect_callable());
}
void clear_client(PyClient& self) {
    self.clear_sole_callable();
    self.release_sole_reconnect_callable();
}

}  // namespace

void register_client_classes(nb::module_& m) {
    nb::class_<PyClient> client(m, "Client", nb::is_final(), nb::type_slots(kCollectorSlots<PyClient, client_refs, clear_client>),
                                "Client(credentials=None, config=None, *, api_key=None, email=None, password=None, "
                                "market_data_type=None, streaming_type=None)\n\n"
                                "The client of the Velquor service: historical market data (client.market_data), "
                                "real-time streaming (client.stream, client.streaming(callback)) and flat files "
                                "(client.flat_files).\n\n"
                                "Constructing it logs in and connects to the market-data server, blocking the calling "
                                "thread until both are done; the streaming connection opens only when streaming "
                                "starts. Give one of `credentials` (a Credentials), `api_key`, or `email` with "
                                "`password`; the constructor reads no environment variable (Client.from_env() does). "
                                "`config` defaults to Config.production(); without it, `market_data_type` (\"PROD\" "
                                "or \"STAGE\") and `streaming_type` (\"PROD\", \"STAGE\" or \"DEV\") choose the "
                                "environments.\n\n"
                                "Raises ConfigError for missing or conflicting credentials or an unknown environment, "
                                "InvalidCredentialsError when the login is refused, NetworkError when a server cannot "
                                "be reached and DeadlineExceededError when connecting takes too long. Inside a "
                                "coroutine, use AsyncClient.connect() instead.\n\n"
                                "A with block closes the client on leaving:\n\n"
                                "    with corvexa.Client(api_key=\"...\") as client:\n"
                                "        quotes = client.market_data.stock_history_quote(\"AAPL\", date=\"20240102\")");
    client.def(
        "__init__",
        [](PyClient* self, const PyCredentials* credentials, const PyConfig* config,
           const std::optional<nb::str>& api_key, const std::optional<std::string>& email,
           const std::optional<nb::str>& password, const std::optional<std::string>& market_data_type,
           const std::optional<std::string>& streaming_type) {
            auth::Credentials chosen = choose_credentials(credentials, api_key, email, password);
            config::DirectConfig settings = resolve_direct_config(config, market_data_type, streaming_type);
            new (self) PyClient(connect_blocking(chosen, std::move(settings)));
        },
        nb::arg("credentials").none() = nb::none(), nb::arg("config").none() = nb::none(), nb::kw_only(),
        nb::arg("api_key").none() = nb::none(), nb::arg("email").none() = nb::none(),
        nb::arg("password").none() = nb::none(), nb::arg("market_data_type").none() = nb::none(),
        nb::arg("streaming_type").none() = nb::none());
    client.def_static(
        "from_env",
        [](const PyConfig* config, const std::optional<std::string>& market_data_type,
           const std::optional<std::string>& streaming_type) {
            auth::Credentials credentials = value_or_raise(auth::Credentials::from_env());
            return connect_blocking(credentials, resolve_direct_config(config, market_data_type, streaming_type));
        },
        nb::arg("config").none() = nb::none(), nb::kw_only(), nb::arg("market_data_type").none() = nb::none(),
        nb::arg("streaming_type").none() = nb::none(),
        "A client authenticated with the API key of VELQUOR_API_KEY (no file fallback).");
    client.def_static(
        "from_file",
        [](const std::string& path, const PyConfig* config) {
            auth::Credentials credentials = value_or_raise(auth::Credentials::from_file(path));
            return connect_blocking(credentials, resolve_direct_config(config, std::nullopt, std::nullopt));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(),
        "A client authenticated with the two-line credentials file at path (line 1 the e-mail, line 2 the "
        "password).");
    client.def_static(
        "from_dotenv",
        [](const std::string& path, const PyConfig* config, const std::optional<std::string>& market_data_type,
           const std::optional<std::string>& streaming_type) {
            auth::Credentials credentials = value_or_raise(auth::Credentials::from_dotenv(path));
            config::DirectConfig settings =
                config ? config->snapshot()
                       : apply_env_overrides(value_or_raise(config::DirectConfig::from_dotenv(path)), market_data_type,
                                             streaming_type);
            return connect_blocking(credentials, std::move(settings));
        },
        nb::arg("path"), nb::arg("config").none() = nb::none(), nb::kw_only(),
        nb::arg("market_data_type").none() = nb::none(), nb::arg("streaming_type").none() = nb::none(),
        "A client whose credentials (and, without config, settings) come from the .env file at path.");

    client.def_prop_ro(
        "market_data", [](nb::handle self) { return MarketDataView{ClientRef::of(self)}; },
        "A new view of the historical market-data methods over this client.");
    register_client_flat_files(client);
    client.def(
        "session_uuid",
        [](const PyClient& self) {
            ClientCorePtr core = self.client_arc();
            refuse_inside_delivery_handler();
            auto reading = read_session_uuid(std::move(core));
            return run_blocking(std::move(reading));
        },
        "The current Auvrel session UUID, reflecting every refresh since the login.");
    client.def(
        "subscription_info",
        [](const PyClient& self) {
            const orva::TierCodes& t = self.client_arc()->market_data.tier_codes();
            return std::vector<std::pair<std::string, std::string>>{{"stock", tier_label(t.stock)},
                                                                    {"options", tier_label(t.options)},
                                                                    {"indices", tier_label(t.indices)},
                                                                    {"interest_rate", tier_label(t.interest_rate)}};
        },
        "The subscription tier of each asset class: stock, options, indices and interest_rate.");
    client.def(
        "close", [](PyClient& self) { self.close_impl(); },
        "Close the client. Prefer a with (or async with) block over the client, which closes it on leaving; "
        "dropping the object leaves the teardown to garbage collection. Closing twice does nothing.");
    client.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
               nb::sig("def __enter__(self) -> corvexa.Client"));
    def_exit(client, "__exit__",
        [](PyClient& self, nb::handle, nb::handle, nb::handle) {
            self.close_impl();
            return false;
        },
        nb::sig(kExitSig));
    client.def("__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
               nb::sig("def __aenter__(self) -> asyncio.Future[corvexa.Client]"));
    def_exit(client, "__aexit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { return close_awaitable(self, nb::bool_(false)); },
        nb::sig(kAexitSig));
    client.def_prop_ro(
        "stream", [](nb::handle self) { return StreamView{ClientRef::of(self)}; },
        "A new view of the real-time streaming methods over this client.");
    client.def("__repr__", [](const PyClient& self) -> std::string {
        ClientCorePtr core;
        try {
            core = self.client_arc();
        } catch (const nb::builtin_exception&) {
            return "Client(closed)";
        }
        return std::string("Client(market_data=connected, streaming=") +
               (client::StreamSurface(*core->streaming).is_streaming() ? "connected" : "none") + ")";
    });

    export_name(m, "Client");

    nb::class_<MarketDataView> view(m, "MarketDataView", nb::is_final(),
                                    nb::type_slots(kTraverseSlots<MarketDataView, client_holder_refs<MarketDataView>>),
                                    "The historical market-data methods of a client.");
    register_market_data_endpoints(view);
    export_name(m, "MarketDataView");

    nb::class_<StreamView> stream(m, "StreamView", nb::is_final(),
                                  nb::type_slots(kTraverseSlots<StreamView, client_holder_refs<StreamView>>),
                                  "The real-time streaming methods of a client.");
    register_stream_view(stream);
    export_name(m, "StreamView");
    register_record_batch_stream(m);
}

}  // namespace corvexa::python
