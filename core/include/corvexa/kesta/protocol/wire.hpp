#pragma once
// Every payload the client puts into a frame, and the server's contract assignment.
// Builders compute the exact length first, so a buffer never grows while it is filled.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/tls/payload.hpp"

namespace corvexa::kesta::protocol {

// The login payload is the one both framed protocols share.
using tls::build_credentials_payload;
using tls::build_login_payload;
using tls::kClientBuildId;
using tls::kMaxUserBytes;
using tls::SecretBytes;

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
