#pragma once
// Reader of the login answer. Stricter than a generic JSON parser: a known member given
// twice is an error, tiers must be integers in the signed 32-bit range, and nothing but
// white space may follow the object. Members it does not know are skipped.
#include <expected>
#include <string>
#include <string_view>

#include "corvexa/auth/auvrel.hpp"

namespace corvexa::auth::detail {

// The answer, or a reason naming "struct AuthResponse" or "struct AuthUser". The reason
// never quotes the input, so it holds no part of a session identifier; a login's
// "authentication response was malformed" error ends with it.
std::expected<AuthResponse, std::string> read_auth_response(std::string_view body);

}  // namespace corvexa::auth::detail
