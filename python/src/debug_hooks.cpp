// Private test hooks: the response decoder and the request encoder, reachable from
// Python so that tests can compare them with an independent protobuf implementation.
// Not part of the public surface.
#include "debug_hooks.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvexa/gen/queries.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace nb = nanobind;
namespace proto = corvexa::orva::proto;

namespace corvexa::python {

namespace {

std::span<const std::uint8_t> view(const nb::bytes& b) {
    return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

template <class T>
const T& value_or_raise(const proto::DecodeResult<T>& r) {
    if (!r) throw nb::value_error(r.error().display().c_str());
    return *r;
}

nb::dict response_dict(const proto::ResponseData& m) {
    nb::dict d;
    d["compressed_data"] = nb::bytes(reinterpret_cast<const char*>(m.compressed_data.data()), m.compressed_data.size());
    if (m.compression_description) {
        nb::dict cd;
        cd["algo"] = m.compression_description->algo;
        cd["level"] = m.compression_description->level;
        d["compression_description"] = cd;
    } else {
        d["compression_description"] = nb::none();
    }
    d["original_size"] = m.original_size;
    return d;
}

// A cell as None (unset) or a tuple naming its case.
nb::object cell_object(const proto::DataValue& c) {
    using Case = proto::DataValue::Case;
    switch (c.which()) {
        case Case::Unset: return nb::none();
        case Case::Text: return nb::make_tuple("text", std::get<std::string>(c.data_type));
        case Case::Number: return nb::make_tuple("number", std::get<std::int64_t>(c.data_type));
        case Case::Price: {
            const auto& p = std::get<proto::Price>(c.data_type);
            return nb::make_tuple("price", p.value, p.type);
        }
        case Case::Timestamp: {
            const auto& t = std::get<proto::ZonedDateTime>(c.data_type);
            return nb::make_tuple("timestamp", t.epoch_ms, t.zone);
        }
        case Case::Null: return nb::make_tuple("null", std::get<proto::DataValue::Null>(c.data_type).value);
    }
    return nb::none();
}

nb::dict table_dict(const proto::DataTable& m) {
    nb::dict d;
    d["headers"] = m.headers;
    nb::list rows;
    for (const auto& r : m.data_table) {
        nb::list cells;
        for (const auto& c : r.values) cells.append(cell_object(c));
        rows.append(cells);
    }
    d["rows"] = rows;
    return d;
}

// Fills a query from a dict keyed by field name; keys left out stay absent.
struct FromDict {
    nb::dict src;

    template <class T>
    void operator()(const char* name, int, T& member) const {
        if (!src.contains(name)) return;
        nb::handle v = src[name];
        if constexpr (std::is_same_v<T, std::optional<proto::ContractSpec>>) {
            const auto cs = nb::cast<nb::dict>(v);
            proto::ContractSpec c;
            c.symbol = nb::cast<std::string>(cs["symbol"]);
            c.expiration = nb::cast<std::string>(cs["expiration"]);
            if (cs.contains("strike")) c.strike = nb::cast<std::string>(cs["strike"]);
            if (cs.contains("right")) c.right = nb::cast<std::string>(cs["right"]);
            member = std::move(c);
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string> &&
                             !std::is_same_v<T, std::vector<std::string>>) {
            member = nb::cast<typename T::value_type>(v);
        } else {
            member = nb::cast<T>(v);
        }
    }
};

template <class Query>
Query query_from(const nb::dict& d) {
    Query q;
    std::size_t known = 0;
    Query::for_each_field(q, [&](const char* name, int n, auto& m) {
        known += d.contains(name);
        FromDict{d}(name, n, m);
    });
    if (known != d.size()) throw nb::value_error("params hold a field the query does not have");
    return q;
}

proto::QueryInfo query_info_from(const nb::dict& d) {
    proto::QueryInfo qi;
    if (d.contains("session_uuid")) qi.auth_token = proto::AuthToken{nb::cast<std::string>(d["session_uuid"])};
    if (d.contains("client_properties"))
        for (auto [k, v] : nb::cast<nb::dict>(d["client_properties"]))
            qi.client_properties.emplace(nb::cast<std::string>(k), nb::cast<std::string>(v));
    if (d.contains("client_type")) qi.client_type = nb::cast<std::string>(d["client_type"]);
    if (d.contains("client_extra")) qi.client_extra = nb::cast<std::string>(d["client_extra"]);
    if (d.contains("client_version")) qi.client_version = nb::cast<std::string>(d["client_version"]);
    return qi;
}

template <class Envelope>
nb::bytes encode_envelope(const nb::object& info, const nb::object& params) {
    using Query = typename decltype(Envelope::params)::value_type;
    Envelope env;
    if (!info.is_none()) env.query_info = query_info_from(nb::cast<nb::dict>(info));
    if (!params.is_none()) env.params = query_from<Query>(nb::cast<nb::dict>(params));
    orva::wire::Buffer out;
    if (!env.encode(out)) throw std::runtime_error("envelope does not fit");
    return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

nb::bytes encode_request(const std::string& endpoint, const nb::object& info, const nb::object& params) {
    using namespace proto;
#define CORVEXA_ENCODE_IF(snake, Camel) \
    if (endpoint == #snake) return encode_envelope<Camel##Request>(info, params);
    CORVEXA_FOR_EACH_ENDPOINT(CORVEXA_ENCODE_IF)
#undef CORVEXA_ENCODE_IF
    throw nb::value_error(("unknown endpoint: " + endpoint).c_str());
}

}  // namespace

void register_debug_hooks(nb::module_& m) {
    m.def("_debug_decode_response", [](const nb::bytes& data) {
        return response_dict(value_or_raise(proto::decode_response_data(view(data))));
    });
    m.def("_debug_decode_response_pieces", [](const std::vector<nb::bytes>& pieces) {
        std::vector<std::span<const std::uint8_t>> spans;
        spans.reserve(pieces.size());
        for (const auto& p : pieces) spans.push_back(view(p));
        return response_dict(value_or_raise(proto::decode_response_data_pieces(spans)));
    });
    m.def("_debug_decode_table", [](const nb::bytes& data) {
        return table_dict(value_or_raise(proto::decode_data_table(view(data))));
    });
    m.def("_debug_encode_request", &encode_request, nb::arg("endpoint"), nb::arg("query_info").none(),
          nb::arg("params").none());
}

}  // namespace corvexa::python
