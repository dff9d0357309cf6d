#include "flatfiles/flat_files.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/arrow_bridge.hpp"
#include "support/async_bridge.hpp"
#include "support/blocking.hpp"
#include "corvexa/flatfiles/arrow.hpp"
#include "corvexa/flatfiles/types.hpp"
#include "corvexa/flatfiles/writer.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "support/runtime.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using flatfiles::FlatFileFormat;
using flatfiles::FlatFileRow;
using flatfiles::ReqType;
using flatfiles::SecType;

struct FlatFilesNamespace {
    ClientRef client;
};

struct FlatFileRowList {
    std::vector<FlatFileRow> rows;
};

template <class T>
T parsed_or_raise(std::expected<T, std::string> parsed) {
    if (!parsed) invalid_parameter_err(std::move(parsed.error())).raise();
    return *parsed;
}

// The security type, then the request type; the first that does not parse raises.
std::pair<SecType, ReqType> parse_dataset(const std::string& sec_type, const std::string& req_type) {
    const SecType sec = parsed_or_raise(flatfiles::sec_type_from_str(sec_type));
    return {sec, parsed_or_raise(flatfiles::req_type_from_str(req_type))};
}

nb::object row_list_object(std::vector<FlatFileRow>&& rows) {
    return nb::cast(FlatFileRowList{std::move(rows)}, nb::rv_policy::move);
}

FlatFileRowList pull_decoded(const ClientCorePtr& core, SecType sec_type, ReqType req_type, std::string date) {
    refuse_unusable(*core);
    auto request = core->streaming->flatfile_request_decoded(runtime(), sec_type, req_type, std::move(date));
    return FlatFileRowList{run_blocking(std::move(request))};
}

nb::object pull_decoded_async(ClientCorePtr core, SecType sec_type, ReqType req_type, std::string date) {
    refuse_unusable(*core);
    auto make = [core = std::move(core), rt = runtime(), sec_type, req_type, date = std::move(date)]() mutable {
        return core->streaming->flatfile_request_decoded(std::move(rt), sec_type, req_type, std::move(date));
    };
    return async_runtime::future_into_py_settling(
        async_runtime::resolve_then_convert(std::move(make), row_list_object));
}

// The written path as text; bytes that are not UTF-8 become U+FFFD.
nb::object path_text(const std::string& path) {
    PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

struct PathRequest {
    SecType sec_type;
    ReqType req_type;
    FlatFileFormat format;
    ClientCorePtr core;
};

// The checks of both forms, in order: the strings, then the format, then the client.
PathRequest path_request(const PyClient& self, const std::string& sec_type, const std::string& req_type,
                         const std::optional<std::string>& format) {
    const auto [sec, req] = parse_dataset(sec_type, req_type);
    const FlatFileFormat out_format =
        format ? parsed_or_raise(flatfiles::format_from_str(*format)) : FlatFileFormat::Csv;
    return PathRequest{sec, req, out_format, self.client_arc()};
}

nb::object to_arrow_table(const FlatFileRowList& self) {
    auto batch = flatfiles::rows_to_arrow(self.rows);
    if (!batch) to_py_err(std::move(batch.error())).raise();
    return record_batch_to_pyarrow_table(std::move(*batch));
}

nb::list to_list(const FlatFileRowList& self) {
    nb::list out;
    for (const FlatFileRow& row : self.rows) {
        nb::dict d;
        d["symbol"] = nb::str(row.symbol.data(), row.symbol.size());
        d["expiration"] = row.expiration ? nb::object(nb::int_(*row.expiration)) : nb::none();
        d["strike"] = row.strike ? nb::object(nb::float_(*row.strike)) : nb::none();
        d["right"] = row.right ? nb::object(nb::str(&*row.right, 1)) : nb::none();
        for (const auto& [name, value] : row.values) {
            nb::str key(name.data(), name.size());
            if (const auto* i = std::get_if<std::int32_t>(&value)) d[key] = nb::int_(*i);
            else d[key] = nb::float_(std::get<double>(value));
        }
        out.append(std::move(d));
    }
    return out;
}

struct Shortcut {
    const char* name;
    const char* async_name;
    SecType sec_type;
    ReqType req_type;
    const char* doc;
    const char* async_doc;
};

// What each awaitable pull returns, and so which asyncio helpers take it.
constexpr const char* kFutureDoc =
    " The call starts the pull at once and returns an `asyncio.Future` of the running event loop: await it or "
    "hand it to `asyncio.gather` or `asyncio.wait_for`; `TaskGroup.create_task` takes a coroutine instead, an "
    "`async def` that awaits the call.";

constexpr Shortcut kShortcuts[] = {
    {"stock_eod", "stock_eod_async", SecType::STOCK, ReqType::EOD,
     "Decoded stock-EOD flat file for `date` (YYYYMMDD).", "Awaitable stock-EOD flat file for `date` (YYYYMMDD)."},
    {"option_eod", "option_eod_async", SecType::OPTION, ReqType::EOD,
     "Decoded option-EOD flat file for `date` (YYYYMMDD).", "Awaitable option-EOD flat file for `date` (YYYYMMDD)."},
    {"stock_trade_quote", "stock_trade_quote_async", SecType::STOCK, ReqType::TRADE_QUOTE,
     "Decoded stock-trade-quote flat file for `date` (YYYYMMDD).",
     "Awaitable stock-trade-quote flat file for `date` (YYYYMMDD)."},
    {"option_trade_quote", "option_trade_quote_async", SecType::OPTION, ReqType::TRADE_QUOTE,
     "Decoded option-trade-quote flat file for `date` (YYYYMMDD).",
     "Awaitable option-trade-quote flat file for `date` (YYYYMMDD)."},
    {"option_open_interest", "option_open_interest_async", SecType::OPTION, ReqType::OPEN_INTEREST,
     "Decoded option-open-interest flat file for `date` (YYYYMMDD).",
     "Awaitable option-open-interest flat file for `date` (YYYYMMDD)."},
};

}  // namespace

nb::object flat_files_namespace(nb::handle client) { return nb::cast(FlatFilesNamespace{ClientRef::of(client)}); }

void register_flat_files(nb::module_& m) {
    nb::class_<FlatFilesNamespace> ns(
        m, "FlatFilesNamespace", nb::is_final(),
        nb::type_slots(kTraverseSlots<FlatFilesNamespace, client_holder_refs<FlatFilesNamespace>>),
        "The namespace handle returned by `client.flat_files`. Each method maps to one (SecType, ReqType) pair, "
        "runs `flatfile_request_decoded` on the shared runtime and yields a `FlatFileRowList`.");
    ns.def(
        "request",
        [](const FlatFilesNamespace& self, const std::string& sec_type, const std::string& req_type,
           const std::string& date) {
            const auto [sec, req] = parse_dataset(sec_type, req_type);
            return pull_decoded(self.client.core(), sec, req, date);
        },
        nb::arg("sec_type"), nb::arg("req_type"), nb::arg("date"),
        "Generic dispatcher for callers that take the dataset from configuration: `sec_type` and `req_type` are "
        "the strings of the shortcuts (\"option\"/\"stock\", \"eod\", \"trade_quote\", \"open_interest\", any "
        "case), `date` is YYYYMMDD.");
    ns.def(
        "request_async",
        [](const FlatFilesNamespace& self, const std::string& sec_type, const std::string& req_type,
           const std::string& date) {
            const auto [sec, req] = parse_dataset(sec_type, req_type);
            return pull_decoded_async(self.client.core(), sec, req, date);
        },
        nb::arg("sec_type"), nb::arg("req_type"), nb::arg("date"),
        nb::sig("def request_async(self, sec_type: str, req_type: str, date: str) "
                "-> asyncio.Future[corvexa.FlatFileRowList]"),
        (std::string("Awaitable form of `request`.") + kFutureDoc).c_str());
    for (const Shortcut& s : kShortcuts) {
        const SecType sec = s.sec_type;
        const ReqType req = s.req_type;
        const std::string async_sig =
            std::string("def ") + s.async_name + "(self, date: str) -> asyncio.Future[corvexa.FlatFileRowList]";
        const std::string async_doc = std::string(s.async_doc) + kFutureDoc;
        ns.def(
            s.name, [sec, req](const FlatFilesNamespace& self, const std::string& date) {
                return pull_decoded(self.client.core(), sec, req, date);
            },
            nb::arg("date"), s.doc);
        ns.def(
            s.async_name, [sec, req](const FlatFilesNamespace& self, const std::string& date) {
                return pull_decoded_async(self.client.core(), sec, req, date);
            },
            nb::arg("date"), nb::sig(async_sig.c_str()), async_doc.c_str());
    }
    ns.def("__repr__", [](const FlatFilesNamespace&) {
        return "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)";
    });
    export_name(m, "FlatFilesNamespace");

    nb::class_<FlatFileRowList> rows(
        m, "FlatFileRowList", nb::is_final(),
        "The result of a decoded flat-file pull. It offers the same terminal vocabulary as the typed list "
        "wrappers (.to_arrow(), .to_pandas(), .to_polars(), .to_list()), although its schema depends on the "
        "(SecType, ReqType) pair. It has a length but no indexing or iteration; use to_list() for single rows.");
    rows.def("__len__", [](const FlatFileRowList& self) { return self.rows.size(); });
    rows.def("__bool__", [](const FlatFileRowList& self) { return !self.rows.empty(); });
    rows.def("__repr__",
             [](const FlatFileRowList& self) { return "FlatFileRowList(" + std::to_string(self.rows.size()) + " rows)"; });
    rows.def("to_list", &to_list, nb::sig("def to_list(self) -> list[dict[str, typing.Any]]"),
             "A plain list of dicts, one per row, for inspection or consumers that do not use Arrow.");
    rows.def("to_arrow", &to_arrow_table, nb::sig(kToArrowSig),
             "A pyarrow.Table of all rows; the schema follows the first row's column shape.");
    rows.def(
        "to_pandas", [](const FlatFileRowList& self) { return pyarrow_table_to_pandas(to_arrow_table(self)); },
        nb::sig(kToPandasSig), "A pandas.DataFrame of all rows; needs pandas and pyarrow.");
    rows.def(
        "to_polars", [](const FlatFileRowList& self) { return pyarrow_table_to_polars(to_arrow_table(self)); },
        nb::sig(kToPolarsSig), "A polars.DataFrame of all rows; needs polars and pyarrow.");
    export_name(m, "FlatFileRowList");
}

void register_client_flat_files(nb::class_<PyClient>& client) {
    client.def_prop_ro(
        "flat_files", [](nb::handle self) { return flat_files_namespace(self); },
        nb::for_getter(nb::sig("def flat_files(self) -> corvexa.FlatFilesNamespace")),
        "A flat-files handle, made on each access. It shares the client's core handle without any login or change "
        "to streaming state; keeping it in a variable behaves the same as going through `client.flat_files` each "
        "time.");
    client.def(
        "flatfile_to_path",
        [](const PyClient& self, const std::string& sec_type, const std::string& req_type, const std::string& date,
           const std::string& path, const std::optional<std::string>& format) {
            PathRequest r = path_request(self, sec_type, req_type, format);
            auto request = r.core->streaming->flatfile_to_path(runtime(), r.sec_type, r.req_type, date, path, r.format);
            return path_text(run_blocking(std::move(request)));
        },
        nb::arg("sec_type"), nb::arg("req_type"), nb::arg("date"), nb::arg("path"),
        nb::arg("format").none() = nb::none(),
        nb::sig("def flatfile_to_path(self, sec_type: str, req_type: str, date: str, path: str, "
                "format: str | None = None) -> str"),
        "Pull a flat-file blob and write it in the requested format straight to `path`, without building rows. "
        "`sec_type` and `req_type` are the strings of `flat_files.request(...)`; `format` is \"csv\" (the default), "
        "\"json\", \"jsonl\" or \"ndjson\", or \"html\". Returns the final path, with the format's extension "
        "appended when `path` had none.");
    client.def(
        "flatfile_to_path_async",
        [](const PyClient& self, const std::string& sec_type, const std::string& req_type, const std::string& date,
           const std::string& path, const std::optional<std::string>& format) {
            PathRequest r = path_request(self, sec_type, req_type, format);
            auto make = [r = std::move(r), rt = runtime(), date = std::string(date),
                         path = std::string(path)]() mutable {
                return r.core->streaming->flatfile_to_path(std::move(rt), r.sec_type, r.req_type, std::move(date),
                                                           std::move(path), r.format);
            };
            auto convert = [](std::string&& written) { return path_text(written); };
            // A cancelled pull completes once its scratch files are gone.
            return async_runtime::future_into_py_settling(
                async_runtime::resolve_then_convert(std::move(make), std::move(convert)));
        },
        nb::arg("sec_type"), nb::arg("req_type"), nb::arg("date"), nb::arg("path"),
        nb::arg("format").none() = nb::none(),
        nb::sig("def flatfile_to_path_async(self, sec_type: str, req_type: str, date: str, path: str, "
                "format: str | None = None) -> asyncio.Future[str]"),
        (std::string("Awaitable twin of `flatfile_to_path`: writes straight to `path` without building rows, keeps "
                     "the event loop free while the file downloads, and yields the final path. A cancelled call "
                     "removes the files it was writing before its awaiter sees the cancellation.") +
         kFutureDoc)
            .c_str());
}

}  // namespace corvexa::python
