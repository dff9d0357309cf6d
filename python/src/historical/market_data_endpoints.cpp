// The endpoint methods of `MarketDataView` and the endpoints' builder classes. The
// bindings themselves are generated from the endpoint table, one source per builder
// family (endpoint_binding.hpp has their parts); this converts their arguments and
// registers them in the table's order.
#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client.hpp"
#include "support/coerce.hpp"
#include "corvexa/util/duration.hpp"
#include "historical/endpoint_args.hpp"
#include "historical/endpoint_runs.hpp"

namespace nb = nanobind;

namespace corvexa::python {

#include "endpoint_registry.inc"

ParamValue coerce_as(Coercion coercion, nb::handle obj, const char* noted, const char* entries) {
    switch (coercion) {
        case Coercion::Date: return coerce_param<PyDateArg>(obj, noted, entries).text;
        case Coercion::Time: return coerce_param<PyTimeArg>(obj, noted, entries).text;
        case Coercion::Int32: return coerce_param<PyInt32Arg>(obj, noted, entries).value;
        case Coercion::UInt64: return coerce_param<PyUInt64Arg>(obj, noted, entries).value;
        case Coercion::Flag: return coerce_param<PyFlagArg>(obj, noted, entries).value;
        case Coercion::Float: return coerce_param<PyFloatArg>(obj, noted, entries).value;
        case Coercion::Symbols: return coerce_param<PySymbols>(obj, noted, entries).symbols;
        case Coercion::Text: break;
    }
    return coerce_param<PyStringArg>(obj, noted, entries).text;
}

RequestArgs convert_arguments(const EndpointRow& row, std::span<const nb::handle> bound) {
    RequestArgs out;
    const std::size_t nreq = row.required.size();
    out.required.resize(nreq);
    for (std::size_t i = 0; i < nreq; ++i) {
        const std::string name(row.required[i]);
        store_required(out, i, coerce_as(row.required_coercions[i], bound[i], name.c_str()));
    }
    for (std::size_t i = 0; i < row.optional.size(); ++i) {
        nb::handle h = bound[nreq + i];
        if (!h.is_valid() || h.is_none()) {
            out.optional.emplace_back();
            continue;
        }
        const std::string name(row.optional[i]);
        out.optional.emplace_back(coerce_as(row.optional_coercions[i], h, name.c_str()));
    }
    return out;
}

orva::endpoints::AnyEndpointBuilder make_core_builder(const orva::MarketDataClient& client, const EndpointRow& row,
                                                      const RequestArgs& args) {
    std::vector<std::string_view> required(args.required.begin(), args.required.end());
    orva::endpoints::AnyEndpointBuilder builder(client, row.name, required, args.symbols);
    for (std::size_t i = 0; i < row.optional.size(); ++i) {
        if (!args.optional[i]) continue;
        const std::string_view name = row.optional[i];
        const ParamValue& v = *args.optional[i];
        if (const auto* text = std::get_if<std::string>(&v)) builder.set_text(name, *text);
        else if (const auto* n = std::get_if<std::int32_t>(&v)) builder.set_int32(name, *n);
        else if (const auto* flag = std::get_if<bool>(&v)) builder.set_flag(name, *flag);
        else if (const auto* x = std::get_if<double>(&v)) builder.set_number(name, *x);
        else builder.set_deadline(Duration::from_millis(std::get<std::uint64_t>(v)));
    }
    return builder;
}

void register_market_data_endpoints(nb::class_<MarketDataView>& view) { bind_endpoint_methods(view); }

void register_generated_market_data_builders(nb::module_& m) { bind_endpoint_classes(m); }

}  // namespace corvexa::python
