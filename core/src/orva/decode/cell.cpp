#include "corvexa/orva/decode/cell.hpp"

#include <array>
#include <string>

namespace corvexa::orva::decode::cell_detail {

std::string_view kind_word(Case c) noexcept {
    static constexpr std::array<std::string_view, 6> kWords = {"Unset", "Text", "Number", "Price", "Timestamp", "Null"};
    return kWords[static_cast<std::size_t>(c)];
}

DecodeError missing_cell(std::size_t column) { return {DecodeError::MissingCell{column}}; }

DecodeError mismatch(std::size_t column, std::string_view expected, Case observed) {
    return {DecodeError::TypeMismatch{column, std::string(expected), std::string(kind_word(observed))}};
}

DecodeError invalid_price_type(std::int32_t type) { return {DecodeError::InvalidPriceType{type}}; }

DecodeError numeric_overflow(std::int64_t value) { return {DecodeError::NumericOverflow{std::to_string(value)}}; }

DecodeError timestamp_out_of_range(std::uint64_t epoch_ms) { return {DecodeError::TimestampOutOfRange{epoch_ms}}; }

DecodeError invalid_date_number(std::int64_t value) { return {DecodeError::InvalidDate{std::to_string(value)}}; }

DecodeError i64_price_overflow(std::size_t column) {
    return {DecodeError::TypeMismatch{column, "i64-fitting Price", "Price overflowing i64"}};
}

DecodeError unknown_right(std::string_view raw) { return {DecodeError::UnknownEnumVariant{"right", std::string(raw)}}; }

DecodeError unknown_right_number(std::int64_t value) {
    return {DecodeError::UnknownEnumVariant{"right", std::to_string(value)}};
}

}  // namespace corvexa::orva::decode::cell_detail
