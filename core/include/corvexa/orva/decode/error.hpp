#pragma once
// The one error type of the historical decoders. Inside decoding it passes up
// unchanged; at the edge it becomes Error::Decode and stays reachable as its source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "corvexa/error.hpp"

namespace corvexa::orva::decode {

struct DecodeError {
    struct TypeMismatch { std::size_t column; std::string expected, observed; };
    struct ColumnTypeMismatch { std::string header; std::size_t column, row; std::string expected, observed; };
    struct MissingCell { std::size_t column; };
    // `available`: the table's header names as the decoder joined them.
    struct MissingRequiredHeader { std::string header; std::size_t rows; std::string available; };
    struct ChunkHeaderDrift { std::size_t chunk_index; std::string first, chunk; };
    struct InvalidDate { std::string raw; };
    struct InvalidTime { std::string raw; };
    struct UnknownEnumVariant { std::string field; std::string raw; };
    struct InvalidPriceType { std::int32_t raw; };
    struct NumericOverflow { std::string raw; };  // decimal text of the 64-bit value
    struct TimestampOutOfRange { std::uint64_t raw; };  // epoch milliseconds

    using Variant = std::variant<TypeMismatch, ColumnTypeMismatch, MissingCell, MissingRequiredHeader,
                                 ChunkHeaderDrift, InvalidDate, InvalidTime, UnknownEnumVariant, InvalidPriceType,
                                 NumericOverflow, TimestampOutOfRange>;
    Variant v;

    // The user-visible text, e.g. "column 2: missing cell"; raw dates, times and enum
    // texts appear in quoted debug form. Nothing is truncated.
    std::string display() const;
    // Structural form: variant name and named fields, e.g. "MissingCell { column: 4 }".
    std::string debug() const;
};

// Keeps a DecodeError whole behind the Error it was converted into.
class DecodeErrorSource final : public ErrorSource {
public:
    explicit DecodeErrorSource(DecodeError e) : error(std::move(e)) {}
    std::string display() const override { return error.display(); }
    const DecodeError error;
};

// Error::Decode with kind Codec(T), message T (T = the display text) and the
// DecodeError itself as source.
Error to_error(DecodeError e);

// The DecodeError behind an Error converted from one, or null.
const DecodeError* decode_error_of(const Error& e) noexcept;

}  // namespace corvexa::orva::decode
