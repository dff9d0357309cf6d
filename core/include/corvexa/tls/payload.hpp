#pragma once
// The payloads both framed protocols share: the login, which the streaming and the
// flat-file servers take in the same form, and the text a server sends in a payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/error.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::tls {

// The client build id the API-key login carries: product name, slash, library version.
inline constexpr std::string_view kClientBuildId = "corvexa/0.5.0";
inline constexpr std::size_t kMaxUserBytes = 127;
// A login goes in one streaming frame, so it is held to that frame's payload limit.
inline constexpr std::size_t kMaxLoginPayload = 255;

// A payload that holds a password or a key: wiped when released.
using SecretBytes = std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>>;

// The login payload (frame code 0) of either form of credentials. Failures are
// Error::config_invalid on "auth.credentials"; their texts carry lengths, never a secret.
Result<SecretBytes> build_login_payload(const auth::Credentials& credentials);
// [0][user length u16][user][password]: the user at most 127 bytes, the whole at most 255.
Result<SecretBytes> build_credentials_payload(std::string_view user, std::string_view password);

// The payload as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string payload_text(std::span<const std::uint8_t> payload);

}  // namespace corvexa::tls
