#include "corvexa/kesta/protocol/wire.hpp"

#include <fmt/format.h>

#include "corvexa/kesta/framing.hpp"
#include "util/be.hpp"

namespace corvexa::kesta::protocol {

static_assert(tls::kMaxLoginPayload == kMaxFramePayload, "a login goes in one frame");

Result<std::vector<std::uint8_t>> build_subscribe_payload(std::int32_t request_id, const Contract& contract) {
    const std::string_view root = contract.root();
    if (root.empty()) return fail(Error::config_missing("contract.symbol"));
    if (root.size() > kMaxRootBytes)
        return fail(Error::config_invalid(
            "contract.symbol",
            fmt::format("contract symbol too long: {} bytes (wire format caps the encoded root at 16 bytes)",
                        root.size())));
    std::vector<std::uint8_t> out;
    out.reserve(4 + contract.encoded_size());
    util::put_i32_be(out, request_id);
    contract.encode_into(out);
    return out;
}

std::vector<std::uint8_t> build_full_stream_payload(std::int32_t request_id, kvbe::SecType sec_type) {
    std::vector<std::uint8_t> out;
    out.reserve(5);
    util::put_i32_be(out, request_id);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::int32_t>(sec_type)));
    return out;
}

std::vector<std::uint8_t> build_ping_payload() { return {0}; }
std::vector<std::uint8_t> build_stop_payload() { return {0}; }

Result<std::pair<std::int32_t, Contract>> parse_contract_message(std::span<const std::uint8_t> payload) {
    auto protocol_error = [](std::string m) { return fail(Error::stream(StreamErrorKind::ProtocolError, std::move(m))); };
    if (payload.size() < 5) return protocol_error(fmt::format("CONTRACT payload too short: {} bytes", payload.size()));
    const std::int32_t id = util::get_i32_be(payload);
    auto decoded = Contract::from_bytes(payload.subspan(4));
    if (!decoded) return protocol_error(fmt::format("failed to parse contract: {}", decoded.error().display()));
    const std::size_t surplus = payload.size() - 4 - decoded->second;
    if (surplus != 0)
        return protocol_error(fmt::format("CONTRACT frame has {} trailing byte(s) after the contract record", surplus));
    return std::pair{id, std::move(decoded->first)};
}

}  // namespace corvexa::kesta::protocol
