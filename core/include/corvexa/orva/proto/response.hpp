#pragma once
// The answer-side messages of the historical service and their decoders. Every RPC
// streams ResponseData chunks; a chunk's payload, once decompressed, is a DataTable.
//
// Decoded messages own all their data; nothing points back into the input. A decoder
// stops at the first error and discards the partial message.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/variant_copy.hpp"

namespace corvexa::orva::proto {

struct CompressionDescription {
    std::int32_t algo = 0;   // 1: 0 none, 1 zstd, anything else unknown to the reader
    std::int32_t level = 0;  // 2: carried, never read
    bool operator==(const CompressionDescription&) const = default;
};

// A message's payload as received. Its blocks (64 KiB or more) are kept for the next
// message when freed, within the io part of the budget of memory kept for reuse
// (util::kept_received_bytes), so a pull copies each message into pages already touched.
using MessageBytes = util::ReceivedBytes;

struct ResponseData {
    MessageBytes compressed_data;                                   // 1
    std::optional<CompressionDescription> compression_description;  // 2: absent reads as uncompressed
    std::int32_t original_size = 0;                                 // 3
    bool operator==(const ResponseData&) const = default;
};

// The cell form of a price: decimal value = value x 10^(type - 10); type 0 is no price.
// The decoder accepts any type; range checks belong to the readers.
struct Price {
    std::int32_t value = 0;  // 1
    std::int32_t type = 0;   // 2
    bool operator==(const Price&) const = default;
};

struct ZonedDateTime {
    std::int64_t epoch_ms = 0;  // 1
    std::int32_t zone = 0;      // 2: carried, never read
    bool operator==(const ZonedDateTime&) const = default;
};

// One cell: the `data_type` oneof, or Unset when no case was read.
struct DataValue {
    struct Unset {
        bool operator==(const Unset&) const = default;
    };
    struct Null {
        std::int32_t value = 0;  // the wire number; never meaningful
        bool operator==(const Null&) const = default;
    };
    // The variant's alternative index, named.
    enum class Case : std::uint8_t { Unset, Text, Number, Price, Timestamp, Null };

    using Variant = std::variant<Unset, std::string, std::int64_t, proto::Price, ZonedDateTime, Null>;
    Variant data_type;

    // Copied through util::copy_variant, so that a copy refused its text's memory throws
    // and nothing more.
    DataValue() = default;
    DataValue(Variant v) noexcept : data_type(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    DataValue(const DataValue& o) : data_type(util::copy_variant(o.data_type)) {}
    DataValue(DataValue&&) noexcept = default;
    DataValue& operator=(const DataValue& o) {
        if (this != &o) data_type = util::copy_variant(o.data_type);
        return *this;
    }
    DataValue& operator=(DataValue&&) noexcept = default;
    ~DataValue() = default;

    Case which() const noexcept { return static_cast<Case>(data_type.index()); }
    bool operator==(const DataValue&) const = default;
};

struct DataValueList {
    std::vector<DataValue> values;  // 1: the row's cells, in column order
    bool operator==(const DataValueList&) const = default;
};

struct DataTable {
    std::vector<std::string> headers;       // 1: column names, in column order
    std::vector<DataValueList> data_table;  // 2: the rows, in order
    bool operator==(const DataTable&) const = default;
};

// Why a decode failed: the description and the (message, field) pairs the failure
// passed out through, innermost first. Names point at static text.
struct ProtoDecodeError {
    struct Frame {
        std::string_view message;
        std::string_view field;
        bool operator==(const Frame&) const = default;
    };
    std::string description;
    std::vector<Frame> trail;

    // "failed to decode Protobuf message: " + "Msg.field: " per frame + description.
    std::string display() const;
};

template <class T>
using DecodeResult = std::expected<T, ProtoDecodeError>;

// A ResponseData held in one contiguous buffer (recorded chunks).
DecodeResult<ResponseData> decode_response_data(std::span<const std::uint8_t> bytes);

// A ResponseData held in several pieces, in order (the transport's receive buffer).
// Results and errors are identical to the contiguous form over the concatenation.
DecodeResult<ResponseData> decode_response_data_pieces(std::span<const std::span<const std::uint8_t>> pieces);

// A DataTable: the decompressed payload of one chunk.
DecodeResult<DataTable> decode_data_table(std::span<const std::uint8_t> bytes);

}  // namespace corvexa::orva::proto
