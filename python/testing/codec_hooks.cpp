// Test hooks: the response decoder, the tick decoders and the request encoder, reachable
// from Python so that tests can compare them with an independent protobuf implementation.
#include "hooks.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvexa/gen/queries.hpp"
#include "corvexa/gen/tick_decoders.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/chunk_rows.hpp"
#include "corvexa/orva/proto/response.hpp"

namespace nb = nanobind;
namespace proto = corvexa::orva::proto;

namespace corvexa::python::testing {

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

// One record as a tuple of its fields in record order: numbers, None for an absent
// optional code, the right as a one-character string ("" for none).
template <class T>
nb::tuple record_tuple(const T& rec) {
    using kvbe::ColumnKind;
    const auto* base = reinterpret_cast<const char*>(&rec);
    nb::list out;
    for (const auto& c : kvbe::TickTraits<T>::columns) {
        const char* at = base + c.offset;
        switch (c.kind) {
            case ColumnKind::Time:
            case ColumnKind::Date:
            case ColumnKind::I32:
            case ColumnKind::DayType: out.append(*reinterpret_cast<const std::int32_t*>(at)); break;
            case ColumnKind::I64: out.append(*reinterpret_cast<const std::int64_t*>(at)); break;
            case ColumnKind::Decimal: out.append(*reinterpret_cast<const double*>(at)); break;
            case ColumnKind::OptCode: {
                const auto& v = *reinterpret_cast<const std::optional<std::int32_t>*>(at);
                out.append(v ? nb::cast(*v) : nb::none());
                break;
            }
            case ColumnKind::Right: {
                const char32_t r = *reinterpret_cast<const char32_t*>(at);
                out.append(r ? std::string(1, static_cast<char>(r)) : std::string());
                break;
            }
            case ColumnKind::Text: out.append(*reinterpret_cast<const std::string*>(at)); break;
        }
    }
    return nb::tuple(out);
}

// A ResponseData chunk decoded into records of the named type, as the stream collection
// decodes it; a failure raises ValueError with the error's text.
nb::list decode_ticks(const std::string& kind, const nb::bytes& data, std::size_t max) {
    auto chunk = proto::decode_response_data(view(data));
    if (!chunk) throw nb::value_error(chunk.error().display().c_str());
    orva::decode::ChunkView scratch;
    nb::list out;
#define CORVEXA_DECODE_IF(T)                                                                       \
    if (kind == #T) {                                                                              \
        auto rows = orva::stream::decode_chunk_rows<kvbe::T>(std::move(*chunk), max, scratch);     \
        if (!rows) throw nb::value_error(rows.error().display().c_str());                          \
        for (const auto& rec : *rows) out.append(record_tuple(rec));                               \
        return out;                                                                                \
    }
    CORVEXA_FOR_EACH_TICK(CORVEXA_DECODE_IF)
#undef CORVEXA_DECODE_IF
    throw nb::value_error(("unknown record type: " + kind).c_str());
}

// The size in bytes of one record of the named type as the typed lists hold it.
std::size_t record_size(const std::string& kind) {
#define CORVEXA_SIZE_IF(T) \
    if (kind == #T) return sizeof(kvbe::T);
    CORVEXA_FOR_EACH_TICK(CORVEXA_SIZE_IF)
#undef CORVEXA_SIZE_IF
    throw nb::value_error(("unknown record type: " + kind).c_str());
}

}  // namespace

void register_codec_hooks(nb::module_& m) {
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
    m.def("_debug_decode_ticks", &decode_ticks, nb::arg("kind"), nb::arg("data"),
          nb::arg("max_message_size") = orva::decode::DEFAULT_MAX_MESSAGE_SIZE);
    m.def("_debug_record_size", &record_size, nb::arg("kind"));
    m.def("_debug_encode_request", &encode_request, nb::arg("endpoint"), nb::arg("query_info").none(),
          nb::arg("params").none());
}

}  // namespace corvexa::python::testing
