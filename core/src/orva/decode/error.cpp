#include "corvexa/orva/decode/error.hpp"

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa::orva::decode {

using util::overloaded;
using text::debug_quote;

std::string DecodeError::display() const {
    return std::visit(
        overloaded{
            [](const TypeMismatch& e) { return fmt::format("column {}: expected {}, got {}", e.column, e.expected, e.observed); },
            [](const ColumnTypeMismatch& e) {
                return fmt::format("column `{}` (index {}, row {}): expected {}, got {}", e.header, e.column, e.row,
                                   e.expected, e.observed);
            },
            [](const MissingCell& e) { return fmt::format("column {}: missing cell", e.column); },
            [](const MissingRequiredHeader& e) {
                return fmt::format("required column `{}` missing from {}-row DataTable; available headers: {}", e.header,
                                   e.rows, e.available);
            },
            [](const ChunkHeaderDrift& e) {
                return fmt::format("chunk {} headers drifted from first-chunk schema; first: [{}]; chunk: [{}]",
                                   e.chunk_index, e.first, e.chunk);
            },
            [](const InvalidDate& e) {
                return fmt::format("invalid date text {} (expected YYYY-MM-DD or YYYYMMDD)", debug_quote(e.raw));
            },
            [](const InvalidTime& e) { return fmt::format("invalid time text {} (expected HH:MM:SS)", debug_quote(e.raw)); },
            [](const UnknownEnumVariant& e) {
                return fmt::format("unknown enum variant {} on field `{}`", debug_quote(e.raw), e.field);
            },
            [](const InvalidPriceType& e) { return fmt::format("invalid price_type {} (expected 0..=19)", e.raw); },
            [](const NumericOverflow& e) { return fmt::format("integer overflow: int64 {} does not fit i32", e.raw); },
            [](const TimestampOutOfRange& e) {
                return fmt::format("timestamp epoch_ms {} is outside the supported 1900..=2100 conversion window", e.raw);
            },
        },
        v);
}

std::string DecodeError::debug() const {
    return std::visit(
        overloaded{
            [](const TypeMismatch& e) {
                return fmt::format("TypeMismatch {{ column: {}, expected: {}, observed: {} }}", e.column,
                                   debug_quote(e.expected), debug_quote(e.observed));
            },
            [](const ColumnTypeMismatch& e) {
                return fmt::format("ColumnTypeMismatch {{ header: {}, column: {}, row: {}, expected: {}, observed: {} }}",
                                   debug_quote(e.header), e.column, e.row, debug_quote(e.expected),
                                   debug_quote(e.observed));
            },
            [](const MissingCell& e) { return fmt::format("MissingCell {{ column: {} }}", e.column); },
            [](const MissingRequiredHeader& e) {
                return fmt::format("MissingRequiredHeader {{ header: {}, rows: {}, available: {} }}", debug_quote(e.header),
                                   e.rows, debug_quote(e.available));
            },
            [](const ChunkHeaderDrift& e) {
                return fmt::format("ChunkHeaderDrift {{ chunk_index: {}, first: {}, chunk: {} }}", e.chunk_index,
                                   debug_quote(e.first), debug_quote(e.chunk));
            },
            [](const InvalidDate& e) { return fmt::format("InvalidDate {{ raw: {} }}", debug_quote(e.raw)); },
            [](const InvalidTime& e) { return fmt::format("InvalidTime {{ raw: {} }}", debug_quote(e.raw)); },
            [](const UnknownEnumVariant& e) {
                return fmt::format("UnknownEnumVariant {{ field: {}, raw: {} }}", debug_quote(e.field), debug_quote(e.raw));
            },
            [](const InvalidPriceType& e) { return fmt::format("InvalidPriceType {{ raw: {} }}", e.raw); },
            [](const NumericOverflow& e) { return fmt::format("NumericOverflow {{ raw: {} }}", debug_quote(e.raw)); },
            [](const TimestampOutOfRange& e) { return fmt::format("TimestampOutOfRange {{ raw: {} }}", e.raw); },
        },
        v);
}

Error to_error(DecodeError e) {
    std::string text = e.display();
    DecodeErrorKind kind{DecodeErrorKind::Codec{text}};
    return Error::Decode{std::move(kind), std::move(text), std::make_shared<const DecodeErrorSource>(std::move(e))};
}

const DecodeError* decode_error_of(const Error& e) noexcept {
    const auto* d = e.get_if<Error::Decode>();
    if (!d || !d->source) return nullptr;
    const auto* s = dynamic_cast<const DecodeErrorSource*>(d->source.get());
    return s ? &s->error : nullptr;
}

}  // namespace corvexa::orva::decode
