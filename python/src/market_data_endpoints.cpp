// The endpoint methods of `MarketDataView` and the endpoints' builder classes. One
// mechanism serves every endpoint whose builder the core engine generates: the endpoint
// table gives each its builder class, required parameters and keyword-only parameters in
// call order (market_data_endpoints.inc); a parameter's coercion follows from its name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "chunk_handler.hpp"
#include "client.hpp"
#include "coerce.hpp"
#include "corvexa/gen/endpoint_builders.hpp"
#include "corvexa/util/duration.hpp"
#include "py_support.hpp"
#include "stream_async.hpp"
#include "ticks/py_list.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

#include "market_data_endpoints.inc"

using Names = std::span<const std::string_view>;

// What the Python side documents of one endpoint: the summary lines of its methods and
// classes, and the parameters whose defaults it lists.
struct EndpointDoc {
    std::string_view name;
    std::vector<std::string_view> lines;
    std::vector<std::string_view> defaults;
};

const std::vector<EndpointDoc>& endpoint_docs() {
    // Long lines are split into adjacent literals on purpose.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    static const std::vector<EndpointDoc> docs = {
        {"option_history_eod",
         {"Fetch end-of-day option data for a contract over a date range.", "",
          "- Since OPRA does not provide a national EOD report for options, Velquor generates a national EOD report "
          "at 17:15 ET each day.",
          "- ``created`` represents the datetime the report was generated and ``last_trade`` represents the datetime "
          "of the last trade. ",
          "- The quote in the response represents the last NBBO reported by OPRA at the time of report generation. ",
          "- You can read more about EOD & OHLC data here."},
         {"strike", "right"}},
        {"option_history_ohlc",
         {"Fetch intraday OHLC bars for an option contract.", "",
          "- Aggregated OHLC bars that use SIP rules for each bar. ",
          "- Time timestamp of the bar represents the opening time of the bar. For a trade to be part of the bar:  "
          "``bar timestamp`` <= ``trade time`` < ``bar timestamp + interval``.",
          "- Multi-day requests are limited to 1 month of data."},
         {"strike", "right", "interval", "start_time", "end_time"}},
        {"option_history_quote",
         {"Fetch NBBO quotes for an option contract on a given date.", "",
          "- Returns every NBBO quote reported by OPRA. ",
          "- If the ``interval`` parameter is specified, the quote for each interval represents the last quote at "
          "the interval's timestamp.",
          "- Multi-day requests are limited to 1 month of data, and must specify an expiration."},
         {"strike", "right", "interval", "start_time", "end_time"}},
        {"option_history_trade",
         {"Fetch all trades for an option contract on a given date.", "",
          "- Returns every trade reported by OPRA. ", "- Trade condition mappings can be found here.",
          "- Extended trade conditions are not reported by OPRA for options, so they can be ignored.",
          "- Multi-day requests are limited to 1 month of data, and must specify an expiration."},
         {"strike", "right", "start_time", "end_time"}},
        {"option_history_trade_quote",
         {"Fetch combined trade + quote ticks for an option contract.", "",
          "- Returns every trade reported by OPRA paired with the last NBBO quote reported by OPRA at the time of "
          "trade.",
          "- A quote is matched with a trade if its timestamp ``<=`` the trade timestamp. ",
          "- To match trades with quotes timestamps that are ``<`` the trade timestamp, specify the "
          "``exclusive``parameter to ``true``. After thorough testing, we have determined that using "
          "``exclusive=true`` might yield better results for various applications.",
          "- Multi-day requests are limited to 1 month of data, and must specify an expiration."},
         {"strike", "right", "start_time", "end_time", "exclusive"}},
        {"option_history_open_interest",
         {"Fetch open interest history for an option contract.", "",
          "- Open Interest is normally reported once per day by OPRA at approximately 06:30 ET.",
          "- A new open interest message might not be sent by OPRA if there is no open interest for the option "
          "contract.",
          "- The reported open interest represents the open interest at the end of the previous trading day."},
         {"strike", "right"}},
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    return docs;
}

std::string_view default_text(std::string_view param) {
    if (param == "strike") return "`\"*\"`";
    if (param == "right") return "`\"both\"`";
    if (param == "interval") return "`\"1s\"`";
    if (param == "start_time") return "`\"09:30:00\"`";
    if (param == "end_time") return "`\"16:00:00\"`";
    return "`true`";
}

// The docstring of an endpoint's blocking method and builder class.
std::string endpoint_docstring(std::string_view endpoint) {
    for (const EndpointDoc& d : endpoint_docs()) {
        if (d.name != endpoint) continue;
        std::string out;
        for (std::string_view line : d.lines) out.append(line).append("\n");
        out.append("\nDefaults (upstream):");
        for (std::string_view p : d.defaults) out.append("\n- `").append(p).append("`: ").append(default_text(p));
        return out;
    }
    return {};
}

// The awaitable method's docstring: the blocking one's, two empty lines, then the
// companion note.
std::string async_docstring(std::string_view endpoint) {
    return endpoint_docstring(endpoint) +
           "\n\n\nAsync companion \u2014 returns an awaitable (`asyncio.Future`).\nIt runs on the one shared runtime of "
           "the blocking variant;\nno second runtime is created per call.";
}

// ---- Parameters ----------------------------------------------------------------------

using ParamValue = std::variant<std::string, std::int32_t, std::uint64_t, bool>;

enum class Coercion { Text, Date, Time, Int32, UInt64, Flag };

Coercion coercion_of(std::string_view name) {
    if (name == "expiration" || name == "date" || name == "start_date" || name == "end_date") return Coercion::Date;
    if (name == "start_time" || name == "end_time") return Coercion::Time;
    if (name == "max_dte" || name == "strike_range") return Coercion::Int32;
    if (name == "timeout_ms") return Coercion::UInt64;
    if (name == "exclusive") return Coercion::Flag;
    return Coercion::Text;
}

// Converts the argument of parameter `name` by that name's coercion; a refusal carries
// the note of `noted`, the name the caller passed the value under (a setter's `value`).
ParamValue coerce_named(nb::handle obj, std::string_view name, std::string_view noted) {
    const std::string n(noted);
    switch (coercion_of(name)) {
        case Coercion::Date: return coerce_param<PyDateArg>(obj, n.c_str()).text;
        case Coercion::Time: return coerce_param<PyTimeArg>(obj, n.c_str()).text;
        case Coercion::Int32: return coerce_param<PyInt32Arg>(obj, n.c_str()).value;
        case Coercion::UInt64: return coerce_param<PyUInt64Arg>(obj, n.c_str()).value;
        case Coercion::Flag: return coerce_param<PyFlagArg>(obj, n.c_str()).value;
        case Coercion::Text: break;
    }
    return coerce_param<PyStringArg>(obj, n.c_str()).text;
}

ParamValue coerce_named(nb::handle obj, std::string_view name) { return coerce_named(obj, name, name); }

std::string text_of(const ParamValue& v) { return std::get<std::string>(v); }

// The converted values of one request: required texts, then each keyword-only value or
// absent, in the endpoint's orders.
struct RequestArgs {
    std::vector<std::string> required;
    std::vector<std::optional<ParamValue>> optional;
};

struct EndpointRow {
    const char* name;
    Names required;
    Names optional;
    bool fans_out = false;  // the planner may cut a pull into concurrent bands
};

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
        else builder = std::move(builder).timeout(Duration::from_millis(std::get<std::uint64_t>(v)));
    }
    return builder;
}

// Binds positional and keyword arguments the way a Python signature
// `(required..., *, optional...)` would; absent and None keyword-only values are
// null handles.
std::vector<nb::handle> bind_arguments(const char* method, const EndpointRow& row, const nb::args& args,
                                       const nb::kwargs& kwargs) {
    const std::size_t nreq = row.required.size();
    std::vector<nb::handle> bound(nreq + row.optional.size());
    std::vector<bool> given(bound.size(), false);
    auto fail = [&](const std::string& text) {
        PyErr_SetString(PyExc_TypeError, (std::string(method) + "() " + text).c_str());
        throw nb::python_error();
    };
    if (args.size() > nreq)
        fail("takes " + std::to_string(nreq) + " positional arguments but " + std::to_string(args.size()) +
             " were given");
    for (std::size_t i = 0; i < args.size(); ++i) {
        bound[i] = args[i];
        given[i] = true;
    }
    for (auto [key, value] : kwargs) {
        const std::string k = nb::cast<std::string>(key);
        std::size_t at = bound.size();
        for (std::size_t i = 0; i < nreq; ++i)
            if (row.required[i] == k) at = i;
        for (std::size_t i = 0; i < row.optional.size(); ++i)
            if (row.optional[i] == k) at = nreq + i;
        if (at == bound.size()) fail("got an unexpected keyword argument '" + k + "'");
        if (given[at]) fail("got multiple values for argument '" + k + "'");
        bound[at] = value;
        given[at] = true;
    }
    std::string missing;
    std::size_t nmissing = 0;
    for (std::size_t i = 0; i < nreq; ++i) {
        if (given[i]) continue;
        missing += (nmissing++ ? ", '" : "'") + std::string(row.required[i]) + "'";
    }
    if (nmissing) fail("missing " + std::to_string(nmissing) + " required argument" + (nmissing > 1 ? "s" : "") +
                       ": " + missing);
    for (std::size_t i = nreq; i < bound.size(); ++i)
        if (bound[i].is_valid() && bound[i].is_none()) bound[i] = nb::handle();
    return bound;
}

RequestArgs convert_arguments(const EndpointRow& row, const std::vector<nb::handle>& bound) {
    RequestArgs out;
    for (std::size_t i = 0; i < row.required.size(); ++i)
        out.required.push_back(text_of(coerce_named(bound[i], row.required[i])));
    for (std::size_t i = 0; i < row.optional.size(); ++i) {
        nb::handle h = bound[row.required.size() + i];
        out.optional.push_back(h.is_valid() ? std::optional<ParamValue>(coerce_named(h, row.optional[i]))
                                            : std::nullopt);
    }
    return out;
}

// ---- Running ------------------------------------------------------------------------

// Keeps the core client alive for as long as its request runs.
template <class T>
util::Task<T> holding([[maybe_unused]] ClientCorePtr core, util::Task<T> request) {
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
// `core` is held so the client outlives the request.
util::Task<void> streaming([[maybe_unused]] ClientCorePtr core, std::shared_ptr<HandlerSlot> slot,
                           util::Task<void> request) {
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

inline constexpr const char* kFanOutNote =
    "Under `bulk_fetch = \"auto\"` a large history pull may fan out across concurrent sub-requests: every chunk is "
    "still delivered exactly once, but chunks from different sub-requests interleave in arrival order rather than "
    "the single-stream order (`bulk_fetch = \"off\"` restores it). ";

std::string stream_async_docstring(const EndpointRow& row) {
    return std::string("Async companion to `stream()` \u2014 awaitable yields `None` when the streamed response of `") +
           row.name +
           "` rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, one call at a time, on a "
           "worker thread; a stream's next chunk is not fetched until its handler call returns. " +
           (row.fans_out ? kFanOutNote : "") +
           "Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 stream) and "
           "fetches no further chunks. A handler already running when cancellation lands runs to completion \u2014 "
           "Python is not interruptible mid-call \u2014 so one final `handler` call may finish after the awaitable is "
           "cancelled or its deadline expires.";
}

// ---- Builder objects ------------------------------------------------------------------

// Shared holds by the run methods, or one exclusive hold by a setter (-1).
struct BorrowState {
    int holds = 0;
};

// A setter's exclusive hold, taken before its value is converted: Python code that the
// conversion runs (a `strftime`, a `value` property) finds the builder busy.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowState& s) : s_(s) {
        if (s_.holds != 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already borrowed");
        s_.holds = -1;
    }
    ~ExclusiveBorrow() { s_.holds = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowState& s_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowState& s) : s_(s) {
        if (s_.holds < 0) throw nb::builtin_exception(nb::exception_type::runtime_error, "Already mutably borrowed");
        ++s_.holds;
    }
    ~SharedBorrow() { --s_.holds; }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowState& s_;
};

template <class B>
struct PyEndpointBuilder {
    const EndpointRow* row;
    ClientCorePtr core;
    RequestArgs args;
    BorrowState borrow;
};

// Strings handed to the binding layer by pointer stay alive with the module.
const char* keep(std::string s) {
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.push_back(std::make_unique<std::string>(std::move(s)));
    return kept.back()->c_str();
}

// The Python signature shown in the docstring, from the text form "name($self, a, *, b=None)".
const char* py_sig(std::string_view text) {
    std::string out = "def ";
    out.append(text);
    const std::size_t at = out.find("$self");
    if (at != std::string::npos) out.erase(at, 1);
    return keep(std::move(out));
}

std::string camel(std::string_view name) {
    std::string out;
    bool up = true;
    for (char c : name) {
        if (c == '_') {
            up = true;
            continue;
        }
        out.push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
        up = false;
    }
    return out;
}

// One row per builder type, shared by its view methods and its class.
template <class B>
const EndpointRow& endpoint_row(const char* name, Names required, Names optional, bool fans_out) {
    static const EndpointRow row{name, required, optional, fans_out};
    return row;
}

template <class B>
void register_view_methods(nb::class_<MarketDataView>& view, const EndpointRow& row) {
    using Py = PyEndpointBuilder<B>;
    const std::string name = row.name;
    const std::string doc = endpoint_docstring(name);

    // The blocking method.
    std::string sig = name + "($self";
    for (std::string_view p : row.required) sig.append(", ").append(p);
    sig.append(", *");
    for (std::string_view p : row.optional)
        sig.append(", ").append(p).append(p == "exclusive" ? "=True" : "=None");
    sig.append(")");
    const char* method = keep(name);
    view.def(
        method,
        [&row, method](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
            RequestArgs converted = convert_arguments(row, bind_arguments(method, row, args, kwargs));
            return run_list<B>(self.core, row, converted);
        },
        nb::sig(py_sig(sig)), keep(doc));

    // The awaitable method.
    std::string async_sig = name + "_async" + sig.substr(name.size());
    if (const std::size_t at = async_sig.find("exclusive=True"); at != std::string::npos)
        async_sig.replace(at, 14, "exclusive=None");
    const char* async_method = keep(name + "_async");
    view.def(
        async_method,
        [&row, async_method](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
            RequestArgs converted = convert_arguments(row, bind_arguments(async_method, row, args, kwargs));
            return run_list_async<B>(self.core, row, std::move(converted));
        },
        nb::sig(py_sig(async_sig)), keep(async_docstring(name)));

    // The builder factory.
    std::string factory_sig = name + "_builder($self";
    for (std::string_view p : row.required) factory_sig.append(", ").append(p);
    factory_sig.append(")");
    const std::string factory_doc = "Create a fluent-builder for `" + name +
                                    "`. Chain setters then call `.list()`\n(or `.list_async()`) to execute the "
                                    "request; the returned typed list\nwrapper exposes the chainable terminals "
                                    "`.to_list()` / `.to_arrow()`\n/ `.to_pandas()` / `.to_polars()`.\n\nSee `" +
                                    name + "()` for the sync signature; `" + name +
                                    "_async()` for the awaitable companion.";
    const char* factory = keep(name + "_builder");
    view.def(
        factory,
        [&row, factory](const MarketDataView& self, nb::args args, nb::kwargs kwargs) {
            EndpointRow required_only{row.name, row.required, {}};
            RequestArgs converted = convert_arguments(required_only, bind_arguments(factory, required_only, args, kwargs));
            converted.optional.resize(row.optional.size());
            return Py{&row, self.core, std::move(converted), {}};
        },
        nb::sig(py_sig(factory_sig)), keep(factory_doc));

}

template <class B>
void register_builder_class(nb::module_& m, const EndpointRow& row) {
    using Py = PyEndpointBuilder<B>;
    const std::string name = row.name;
    const std::string class_name = camel(name) + "Builder";
    nb::class_<Py> cls(m, keep(class_name), nb::is_final(), keep(endpoint_docstring(name)));
    auto setter = [&](std::string_view param, bool required, std::size_t index, const char* setter_doc) {
        const char* pname = keep(std::string(param));
        cls.def(
            pname,
            [pname, required, index](Py& self, nb::handle value) {
                ExclusiveBorrow hold(self.borrow);
                ParamValue v = coerce_named(value, pname, "value");
                if (required) self.args.required[index] = text_of(v);
                else self.args.optional[index] = std::move(v);
                return nb::find(self);
            },
            nb::arg("value").none(), nb::sig(py_sig(std::string(param) + "($self, value)")), setter_doc);
    };
    std::size_t timeout_index = row.optional.size();
    for (std::size_t i = 0; i < row.optional.size(); ++i) {
        if (row.optional[i] == "timeout_ms") {
            timeout_index = i;
            continue;
        }
        setter(row.optional[i], false, i, keep("Set `" + std::string(row.optional[i]) + "` on the pending request."));
    }
    for (std::size_t i = 0; i < row.required.size(); ++i)
        setter(row.required[i], true, i,
               keep("Replace the required `" + std::string(row.required[i]) + "` on the pending request."));
    if (timeout_index < row.optional.size())
        setter("timeout_ms", false, timeout_index, "Apply a per-request deadline in milliseconds.");

    cls.def(
        "list",
        [](Py& self) {
            SharedBorrow hold(self.borrow);
            return run_list<B>(self.core, *self.row, self.args);
        },
        nb::sig(py_sig("list($self)")),
        "Execute the request and return a typed list wrapper.\n\nChain `.to_polars()` / `.to_pandas()` / "
        "`.to_arrow()` / `.to_list()`\non the result to convert to the downstream representation.");
    cls.def(
        "list_async",
        [](Py& self) {
            SharedBorrow hold(self.borrow);
            return run_list_async<B>(self.core, *self.row, self.args);
        },
        nb::sig(py_sig("list_async($self)")),
        "Async companion to `list()` \u2014 awaitable yields the typed list wrapper.");
    cls.def(
        "stream",
        [](Py& self, nb::handle handler) {
            SharedBorrow hold(self.borrow);
            run_stream<B>(self.core, *self.row, self.args, handler);
        },
        nb::arg("handler").none(), nb::sig(py_sig("stream($self, handler)")),
        keep("Stream chunks of `" + name +
                            "` rows into `handler` without materialising the full response in memory. `handler(chunk: "
                            "list[Tick]) -> None` is called once per gRPC chunk; the chunk is freed before the "
                            "stream's next chunk is fetched. " +
                            (row.fans_out ? std::string(kFanOutNote) : std::string()) +
                            "An exception raised by `handler` stops the stream, so no further chunk is fetched, and "
                            "is raised from this call."));
    cls.def(
        "stream_async",
        [](Py& self, nb::handle handler) {
            SharedBorrow hold(self.borrow);
            return run_stream_async<B>(self.core, *self.row, self.args, handler);
        },
        nb::arg("handler").none(), nb::sig(py_sig("stream_async($self, handler)")), keep(stream_async_docstring(row)));
    export_name(m, keep(class_name));
}

}  // namespace

void register_market_data_endpoints(nb::class_<MarketDataView>& view) {
#define CORVEXA_VIEW_METHODS(Builder, name, required, optional, fans_out) \
    register_view_methods<Builder>(view, endpoint_row<Builder>(name, required, optional, fans_out));
    CORVEXA_PY_ENDPOINTS(CORVEXA_VIEW_METHODS)
#undef CORVEXA_VIEW_METHODS
}

void register_generated_market_data_builders(nb::module_& m) {
    // The order users see the classes in `__all__`; an endpoint not listed here follows
    // the listed ones, in table order.
    static constexpr std::string_view kOrder[] = {
        "option_history_eod",         "option_history_ohlc",          "option_history_trade",
        "option_history_quote",       "option_history_trade_quote",   "option_history_open_interest",
    };
    struct Registration {
        std::size_t rank;
        void (*add)(nb::module_&);
    };
    std::vector<Registration> registrations;
#define CORVEXA_BUILDER_CLASS(Builder, name, required, optional, fans_out)                                     \
    registrations.push_back(                                                                                   \
        {static_cast<std::size_t>(std::ranges::find(kOrder, std::string_view(name)) - std::begin(kOrder)),     \
         [](nb::module_& mod) {                                                                                \
             register_builder_class<Builder>(mod, endpoint_row<Builder>(name, required, optional, fans_out)); \
         }});
    CORVEXA_PY_ENDPOINTS(CORVEXA_BUILDER_CLASS)
#undef CORVEXA_BUILDER_CLASS
    std::ranges::stable_sort(registrations, {}, &Registration::rank);
    for (const Registration& r : registrations) r.add(m);
}

}  // namespace corvexa::python
