#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace corvexa::util::random_id {

// 128 random bits from the calling thread's generator as 32 lowercase hex digits,
// each byte high nibble first.
std::string random_id_hex();

// The text itself when it is a UUID: exactly 36 bytes, "-" at 8, 13, 18 and 23, a hex
// digit of either case elsewhere (any version or variant). Otherwise, checking the
// length first and then positions from 0 up, the first failure's text:
// "uuid length must be 36", "uuid hyphen offset" or "uuid non-hex char".
std::expected<std::string_view, std::string_view> validate_uuid_format(std::string_view s) noexcept;

}  // namespace corvexa::util::random_id
