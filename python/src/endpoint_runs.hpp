#pragma once
// Running an endpoint request from Python: the blocking list, its awaitable, the blocking
// stream that hands each chunk to a handler on the calling thread, and the awaitable
// stream. Every endpoint's binding shares these, by its core builder type `B`.
#include <nanobind/nanobind.h>

#include <asio/error.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "chunk_handler.hpp"
#include "client.hpp"
#include "corvexa/orva/client/streamed.hpp"
#include "corvexa/util/duration.hpp"
#include "endpoint_args.hpp"
#include "py_support.hpp"
#include "stream_async.hpp"
#include "ticks/py_list.hpp"

namespace corvexa::python {

namespace nb = nanobind;

// Fills the core builder of `row` from `args`; an absent value keeps the core default.
template <class B>
B make_core_builder(const orva::MarketDataClient& client, const EndpointRow& row, const RequestArgs& args) {
    std::vector<std::string_view> required(args.required.begin(), args.required.end());
    B builder(client, row.name, required);
    for (std::size_t i = 0; i < row.optional.size(); ++i) {
        if (!args.optional[i]) continue;
        const std::string_view name = row.optional[i];
        const ParamValue& v = *args.optional[i];
        if (const auto* text = std::get_if<std::string>(&v)) builder = std::move(builder).set_text(name, *text);
        else if (const auto* n = std::get_if<std::int32_t>(&v)) builder = std::move(builder).set_int32(name, *n);
        else if (const auto* flag = std::get_if<bool>(&v)) builder = std::move(builder).set_flag(name, *flag);
        else if (const auto* x = std::get_if<double>(&v)) builder = std::move(builder).set_number(name, *x);
        else builder = std::move(builder).timeout(Duration::from_millis(std::get<std::uint64_t>(v)));
    }
    return builder;
}

// Keeps the core client alive for as long as its request runs.
template <class T>
util::Task<T> holding(ClientCorePtr core, util::Task<T> request) {
    co_return co_await std::move(request);
}

template <class B>
nb::object run_list(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args) {
    using T = typename B::Row;
    B builder = make_core_builder<B>(core->market_data, row, args);
    Ticks<T> ticks = run_blocking(holding<Ticks<T>>(core, std::move(builder).list()));
    return ticks_to_pyclass_list<T>(std::move(ticks));
}

// The awaitable of the same pull: the builder is filled and run on the runtime, the rows
// become the typed list on a blocking-pool thread.
template <class B>
nb::object run_list_async(const ClientCorePtr& core, const EndpointRow& row, RequestArgs args) {
    using T = typename B::Row;
    auto make = [core, &row, args = std::move(args)]() {
        B builder = make_core_builder<B>(core->market_data, row, args);
        return holding<Ticks<T>>(core, std::move(builder).list());
    };
    auto convert = [](Ticks<T>&& ticks) { return ticks_to_pyclass_list<T>(std::move(ticks)); };
    return async_runtime::future_into_py(async_runtime::resolve_then_convert(std::move(make), std::move(convert)));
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
inline util::Task<void> streaming(ClientCorePtr core, std::shared_ptr<HandlerSlot> slot, util::Task<void> request) {
    Result<void> r = co_await std::move(request);
    if (slot->stopped.load()) co_return Result<void>{};
    co_return r;
}

template <class B>
void run_stream(const ClientCorePtr& core, const EndpointRow& row, const RequestArgs& args, nb::handle handler) {
    using T = typename B::Row;
    auto held = std::make_shared<PyRef>(handler);
    auto slot = std::make_shared<HandlerSlot>();
    try {
        run_blocking_with_caller([&](CallerThread caller) {
            B builder = make_core_builder<B>(core->market_data, row, args);
            orva::AsyncStreamHandler<T> deliver = [caller, held, slot](Ticks<T> ticks, orva::RequestContext) {
                return deliver_chunk<T>(caller, held, slot, std::move(ticks));
            };
            return streaming(core, slot, std::move(builder).stream_async(std::move(deliver)));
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

// The awaitable stream: the builder is filled and streamed on the runtime; each chunk
// goes to `handler` on a blocking-pool thread (stream_async.hpp).
template <class B>
nb::object run_stream_async(const ClientCorePtr& core, const EndpointRow& row, RequestArgs args,
                            nb::handle handler) {
    using T = typename B::Row;
    auto make = [core, &row, args = std::move(args)](orva::AsyncStreamHandler<T> deliver) {
        B builder = make_core_builder<B>(core->market_data, row, args);
        return holding<void>(core, std::move(builder).stream_async(std::move(deliver)));
    };
    return async_runtime::future_into_py(async_runtime::stream_then_convert<T>(PyRef(handler), std::move(make)));
}

}  // namespace corvexa::python
