#pragma once
// Running a filled endpoint builder from Python: the blocking and awaitable list and
// stream calls. Each is a template on the row type only, so the module compiles them
// once per row type, whatever number of endpoints return that type: only the generated
// python/pulls/<row>.cpp include this header (endpoint_pulls.hpp declares the pulls).
#include <nanobind/nanobind.h>

#include <asio/error.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>
#include <utility>

#include "support/async_bridge.hpp"
#include "support/blocking.hpp"
#include "historical/chunk_handler.hpp"
#include "client.hpp"
#include "corvexa/orva/endpoints/engine.hpp"
#include "historical/endpoint_args.hpp"
#include "historical/endpoint_pulls.hpp"
#include "support/py_support.hpp"
#include "historical/stream_async.hpp"
#include "historical/string_list.hpp"
#include "historical/ticks/py_list.hpp"

namespace corvexa::python::endpoint_runs {

namespace nb = nanobind;
using Builder = orva::endpoints::AnyEndpointBuilder;

// Keeps the core client alive for as long as its request runs.
template <class T>
util::Task<T> holding([[maybe_unused]] ClientCorePtr core, util::Task<T> request) {
    co_return co_await std::move(request);
}

// The context of a pull its caller may give up on: `stop` is its RequestContext::stop.
inline orva::RequestContext stopped_by(std::stop_token stop) {
    return orva::RequestContext{{}, nullptr, util::Stop(std::move(stop))};
}

// The rows of a pull as Python sees them: the typed list (with the column presence and
// symbols), or for Rows::Plain a plain list of row objects.
template <class T, Rows R>
nb::object rows_to_py(Ticks<T>&& ticks) {
    if constexpr (R == Rows::Plain) return ticks_vec_to_pylist<T>(std::move(ticks));
    else return ticks_to_pyclass_list<T>(std::move(ticks));
}

// A one-column pull: its texts as a StringList labelled with the column.
inline nb::object run_texts(const ClientCorePtr& core, Builder builder) {
    std::string column(builder.text_column());
    std::vector<std::string> texts = run_blocking_with_caller([&](const CallerThread& caller) {
        return holding<std::vector<std::string>>(core, std::move(builder).texts(stopped_by(caller.stop_token())));
    });
    return make_string_list(std::move(texts), std::move(column));
}

inline nb::object run_texts_async(const ClientCorePtr& core, Builder builder) {
    std::string column(builder.text_column());
    std::stop_source stop;
    auto make = [core, builder = std::move(builder), token = stop.get_token()]() mutable {
        return holding<std::vector<std::string>>(core, std::move(builder).texts(stopped_by(std::move(token))));
    };
    auto convert = [column = std::move(column)](std::vector<std::string>&& texts) {
        return make_string_list(std::move(texts), column);
    };
    return async_runtime::future_into_py(async_runtime::resolve_then_convert(std::move(make), std::move(convert)),
                                         std::move(stop));
}

// `builder` belongs to `core`'s market-data client; T is the endpoint's row type.
template <class T, Rows R = Rows::Typed>
nb::object run_list(const ClientCorePtr& core, Builder builder) {
    if constexpr (std::is_same_v<T, StringListPull>) {
        return run_texts(core, std::move(builder));
    } else {
        Ticks<T> ticks = run_blocking_with_caller([&](const CallerThread& caller) {
            return holding<Ticks<T>>(core, std::move(builder).list<T>(stopped_by(caller.stop_token())));
        });
        return rows_to_py<T, R>(std::move(ticks));
    }
}

// The awaitable of the same pull: the builder runs on the runtime, the rows are converted
// on a blocking-pool thread.
template <class T, Rows R = Rows::Typed>
nb::object run_list_async(const ClientCorePtr& core, Builder builder) {
    if constexpr (std::is_same_v<T, StringListPull>) {
        return run_texts_async(core, std::move(builder));
    } else {
        std::stop_source stop;
        auto make = [core, builder = std::move(builder), token = stop.get_token()]() mutable {
            return holding<Ticks<T>>(core, std::move(builder).list<T>(stopped_by(std::move(token))));
        };
        auto convert = [](Ticks<T>&& ticks) { return rows_to_py<T, R>(std::move(ticks)); };
        return async_runtime::future_into_py(async_runtime::resolve_then_convert(std::move(make), std::move(convert)),
                                             std::move(stop));
    }
}

// The exception the stream's handler (or a chunk's conversion) raised; set on the
// waiting thread with the interpreter lock held, read after the request has ended.
struct HandlerSlot {
    std::optional<PyErr> raised;
    std::atomic<bool> stopped{false};
};

// One chunk, on the waiting thread: its rows become a list of row objects, handed to the
// Python handler as a delivery-handler call. An exception stops the stream.
template <class T>
asio::awaitable<orva::Flow> deliver_chunk(CallerThread caller, std::shared_ptr<PyRef> handler,
                                          std::shared_ptr<HandlerSlot> slot, Ticks<T> ticks) {
    auto chunk = std::make_shared<Ticks<T>>(std::move(ticks));
    auto running = caller.run([handler, slot, chunk] {
        std::optional<PythonEntry> entry = PythonEntry::enter();
        if (!entry) {
            slot->stopped = true;
            return;
        }
        std::optional<PyErr> raised = call_chunk_handler<T>(handler->get(), std::move(*chunk), [](nb::handle) {});
        if (raised) {
            slot->raised = std::move(raised);
            slot->stopped = true;
        }
    });
    Result<void> ran = co_await std::move(running);
    if (!ran) throw std::system_error(asio::error::operation_aborted);
    co_return slot->stopped.load() ? orva::Flow::Stop : orva::Flow::Continue;
}

// The stream's own result, unless the handler stopped it: its exception wins then.
inline util::Task<void> streaming([[maybe_unused]] ClientCorePtr core, std::shared_ptr<HandlerSlot> slot,
                                   util::Task<void> request) {
    Result<void> r = co_await std::move(request);
    if (slot->stopped.load()) co_return Result<void>{};
    co_return r;
}

template <class T>
void run_stream(const ClientCorePtr& core, Builder builder, nb::handle handler) {
    auto held = std::make_shared<PyRef>(handler);
    auto slot = std::make_shared<HandlerSlot>();
    RowReuseScope<T> reuse;
    try {
        run_blocking_with_caller([&](CallerThread caller) {
            orva::AsyncStreamHandler<T> deliver = [caller, held, slot](Ticks<T> ticks, orva::RequestContext) {
                return deliver_chunk<T>(caller, held, slot, std::move(ticks));
            };
            return streaming(core, slot,
                             std::move(builder).stream_async<T>(std::move(deliver), stopped_by(caller.stop_token())));
        });
    } catch (nb::python_error&) {
        if (!slot->raised) throw;
    }
    if (slot->raised) {
        PyErr raised = std::move(*slot->raised);
        slot->raised.reset();
        std::move(raised).raise();
    }
}

// The awaitable stream: the builder is streamed on the runtime; each chunk goes to
// `handler` on a blocking-pool thread (stream_async.hpp).
template <class T>
nb::object run_stream_async(const ClientCorePtr& core, Builder builder, nb::handle handler) {
    std::stop_source stop;
    auto make = [core, builder = std::move(builder), token = stop.get_token()](
                    orva::AsyncStreamHandler<T> deliver) mutable {
        return holding<void>(core, std::move(builder).stream_async<T>(std::move(deliver), stopped_by(std::move(token))));
    };
    // The loop future_into_py binds the awaitable to: the caller's running loop.
    nb::object loop = async_runtime::running_loop();
    auto gate = std::make_shared<async_runtime::HandlerGate>(stop.get_token());
    return async_runtime::future_into_py(
        async_runtime::stream_then_convert<T>(PyRef(handler), PyRef(loop), gate, std::move(make)), std::move(stop),
        [gate](nb::handle future) { return gate->defer_cancel(future); });
}

}  // namespace corvexa::python::endpoint_runs

namespace corvexa::python {

namespace nb = nanobind;

// The core builder of `row`, filled from `args`; an absent value keeps its starting value.
orva::endpoints::AnyEndpointBuilder make_core_builder(const orva::MarketDataClient& client, const EndpointRow& row,
                                                      const RequestArgs& args);

// The four pulls of one endpoint from its converted arguments (declared in endpoint_pulls.hpp).
template <class T, Rows R>
nb::object run_list(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args) {
    refuse_unusable(*core);
    return endpoint_runs::run_list<T, R>(core, make_core_builder(core->market_data, row, args));
}

template <class T, Rows R>
nb::object run_list_async(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args) {
    refuse_unusable(*core);
    return endpoint_runs::run_list_async<T, R>(core, make_core_builder(core->market_data, row, args));
}

template <class T>
void run_stream(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args, nb::handle handler) {
    refuse_unusable(*core);
    endpoint_runs::run_stream<T>(core, make_core_builder(core->market_data, row, args), handler);
}

template <class T>
nb::object run_stream_async(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args,
                            nb::handle handler) {
    refuse_unusable(*core);
    return endpoint_runs::run_stream_async<T>(core, make_core_builder(core->market_data, row, args), handler);
}

}  // namespace corvexa::python
