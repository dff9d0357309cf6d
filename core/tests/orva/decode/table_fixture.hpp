#pragma once
// Building DataTables in tests: cells by kind, tables from headers and rows, and their
// wire encoding (canonical: one field per cell, headers first).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "corvexa/orva/decode/text_runs.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/proto/wire.hpp"

namespace corvexa::orva::test {

using proto::DataTable;
using proto::DataValue;
using proto::DataValueList;

inline DataValue num(std::int64_t v) { return {v}; }
inline DataValue px(std::int32_t value, std::int32_t type) { return {proto::Price{value, type}}; }
inline DataValue txt(std::string s) { return {std::move(s)}; }
inline DataValue ts(std::int64_t epoch_ms) { return {proto::ZonedDateTime{epoch_ms, 0}}; }
inline DataValue null() { return {DataValue::Null{}}; }
inline DataValue unset() { return {}; }

inline DataTable table(std::vector<std::string> headers, std::vector<std::vector<DataValue>> rows) {
    DataTable t;
    t.headers = std::move(headers);
    for (auto& r : rows) t.data_table.push_back(DataValueList{std::move(r)});
    return t;
}

// `n` rows made by `make(i)`.
template <class F>
DataTable table_of(std::vector<std::string> headers, std::size_t n, F&& make) {
    DataTable t;
    t.headers = std::move(headers);
    for (std::size_t i = 0; i < n; ++i) t.data_table.push_back(DataValueList{make(i)});
    return t;
}

// Captured texts row by row, and back.
using Text = std::optional<std::string_view>;
inline decode::TextRuns runs_of(std::span<const Text> texts) {
    decode::TextRuns runs;
    for (const Text& t : texts) runs.push(t);
    return runs;
}
inline std::vector<Text> texts_of(const decode::TextRuns& runs) {
    std::vector<Text> out;
    for (const auto& run : runs.runs()) out.insert(out.end(), run.rows, run.text);
    return out;
}

inline void put_message(wire::Buffer& out, std::uint32_t field, const wire::Buffer& body) {
    wire::put_key(out, field, wire::WireType::LengthDelimited);
    wire::put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

inline wire::Buffer encode_cell(const DataValue& v) {
    using Case = DataValue::Case;
    wire::Buffer b;
    auto varint_field = [&](std::uint32_t f, std::uint64_t x) {
        wire::put_key(b, f, wire::WireType::Varint);
        wire::put_varint(b, x);
    };
    switch (v.which()) {
        case Case::Unset: break;
        case Case::Text: wire::put_bytes(b, 1, std::get<std::string>(v.data_type)); break;
        case Case::Number: varint_field(2, static_cast<std::uint64_t>(std::get<std::int64_t>(v.data_type))); break;
        case Case::Price: {
            const auto& p = std::get<proto::Price>(v.data_type);
            wire::Buffer inner;
            if (p.value) {
                wire::put_key(inner, 1, wire::WireType::Varint);
                wire::put_varint(inner, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.value)));
            }
            if (p.type) {
                wire::put_key(inner, 2, wire::WireType::Varint);
                wire::put_varint(inner, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.type)));
            }
            put_message(b, 3, inner);
            break;
        }
        case Case::Timestamp: {
            wire::Buffer inner;
            wire::put_key(inner, 1, wire::WireType::Varint);
            wire::put_varint(inner, static_cast<std::uint64_t>(std::get<proto::ZonedDateTime>(v.data_type).epoch_ms));
            put_message(b, 4, inner);
            break;
        }
        case Case::Null: varint_field(5, 0); break;
    }
    return b;
}

inline wire::Buffer encode(const DataTable& t) {
    wire::Buffer out;
    for (const auto& h : t.headers) wire::put_bytes(out, 1, h);
    for (const auto& r : t.data_table) {
        wire::Buffer row;
        for (const auto& c : r.values) put_message(row, 1, encode_cell(c));
        put_message(out, 2, row);
    }
    return out;
}

inline proto::ResponseData plain_chunk(wire::Buffer payload) {
    proto::ResponseData r;
    r.compressed_data.assign(payload.begin(), payload.end());
    r.original_size = static_cast<std::int32_t>(r.compressed_data.size());
    return r;
}

inline proto::ResponseData zstd_chunk(const wire::Buffer& payload, std::int32_t announced) {
    proto::ResponseData r;
    r.compressed_data.resize(ZSTD_compressBound(payload.size()));
    r.compressed_data.resize(
        ZSTD_compress(r.compressed_data.data(), r.compressed_data.size(), payload.data(), payload.size(), 1));
    r.compression_description = proto::CompressionDescription{1, 1};
    r.original_size = announced;
    return r;
}

inline proto::ResponseData zstd_chunk(const wire::Buffer& payload) {
    return zstd_chunk(payload, static_cast<std::int32_t>(payload.size()));
}

}  // namespace corvexa::orva::test
