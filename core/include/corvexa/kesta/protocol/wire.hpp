#pragma once
// Every payload the client puts into a frame, and the server's contract assignment.
// Builders compute the exact length first, so a buffer never grows while it is filled.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::kesta::protocol {

// The client build id the API-key login carries: product name, slash, library version.
inline constexpr std::string_view kClientBuildId = "corvexa/0.5.0";
inline constexpr std::size_t kMaxUserBytes = 127;

// A payload that holds a password or a key: wiped when released.
using SecretBytes = std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>>;

// The login payload (frame code 0) of either form of credentials. Failures are
// Error::config_invalid on "auth.credentials"; their texts carry lengths, never a secret.
Result<SecretBytes> build_login_payload(const auth::Credentials& credentials);
// [0][user length u16][user][password]: the user at most 127 bytes, the whole at most 255.
Result<SecretBytes> build_credentials_payload(std::string_view user, std::string_view password);

// [request id i32][contract record]; an empty root is config_missing("contract.symbol"),
// a root over 16 bytes config_invalid("contract.symbol", ...).
Result<std::vector<std::uint8_t>> build_subscribe_payload(std::int32_t request_id, const Contract& contract);
// [request id i32][security type u8]: the full-stream subscribe or unsubscribe payload.
std::vector<std::uint8_t> build_full_stream_payload(std::int32_t request_id, kvbe::SecType sec_type);
// The heartbeat (code 10) and stop (code 32) payload: a single 0 byte.
std::vector<std::uint8_t> build_ping_payload();
std::vector<std::uint8_t> build_stop_payload();

// A contract-assignment payload (code 20): [contract id i32][contract record], the record
// ending exactly at the end. Failures are ProtocolError stream errors.
Result<std::pair<std::int32_t, Contract>> parse_contract_message(std::span<const std::uint8_t> payload);

}  // namespace corvexa::kesta::protocol
