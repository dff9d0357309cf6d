#include "corvexa/kesta/protocol/wire.hpp"

#include <fmt/format.h>

#include "corvexa/kesta/framing.hpp"
#include "kesta/protocol/be.hpp"
#include "util/overloaded.hpp"

namespace corvexa::kesta::protocol {
namespace {

constexpr std::string_view kCredentialsField = "auth.credentials";
constexpr std::uint8_t kEmailPasswordTag = 0;
constexpr std::uint8_t kApiKeyTag = 3;
constexpr std::uint8_t kApiKeyUserTag = 2;

void append(SecretBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Result<SecretBytes> build_api_key_payload(std::string_view user, std::string_view key) {
    const std::size_t b = kClientBuildId.size(), l = user.size(), k = key.size();
    if (l > kMaxUserBytes)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("user field is {} bytes; the KESTA credentials length field can only represent 0..=127 "
                        "bytes; shorten the email",
                        l)));
    const std::size_t total = b + l + k + 5;
    if (total > kMaxFramePayload)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("API-key credentials payload is {} bytes, exceeding the KESTA {}-byte frame limit (build id "
                        "{} bytes + user {} bytes + key {} bytes + 5-byte header); shorten the API key",
                        total, kMaxFramePayload, b, l, k)));
    SecretBytes out;
    out.reserve(total);
    out.push_back(kApiKeyTag);
    out.push_back(static_cast<std::uint8_t>(b));
    append(out, kClientBuildId);
    out.push_back(kApiKeyUserTag);
    put_u16_be(out, static_cast<std::uint16_t>(l));
    append(out, user);
    append(out, key);
    return out;
}

}  // namespace

Result<SecretBytes> build_credentials_payload(std::string_view user, std::string_view password) {
    const std::size_t l = user.size(), p = password.size();
    const std::size_t total = l + p + 3;
    if (total > kMaxFramePayload)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("credentials payload is {} bytes, exceeding the KESTA {}-byte frame limit (username {} bytes "
                        "+ password {} bytes + 3-byte header); shorten the email or password",
                        total, kMaxFramePayload, l, p)));
    if (l > kMaxUserBytes)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("username is {} bytes; the KESTA credentials length field is a single byte and can only "
                        "represent 0..=127 bytes; shorten the email",
                        l)));
    SecretBytes out;
    out.reserve(total);
    out.push_back(kEmailPasswordTag);
    put_u16_be(out, static_cast<std::uint16_t>(l));
    append(out, user);
    append(out, password);
    return out;
}

Result<SecretBytes> build_login_payload(const auth::Credentials& credentials) {
    return std::visit(util::overloaded{
                          [](const auth::EmailPassword& ep) {
                              return build_credentials_payload(ep.email, ep.password.view());
                          },
                          [](const auth::ApiKey& ak) {
                              return build_api_key_payload(ak.email ? std::string_view(*ak.email) : std::string_view(),
                                                           ak.key.view());
                          },
                      },
                      credentials.method());
}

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
    put_i32_be(out, request_id);
    contract.encode_into(out);
    return out;
}

std::vector<std::uint8_t> build_full_stream_payload(std::int32_t request_id, kvbe::SecType sec_type) {
    std::vector<std::uint8_t> out;
    out.reserve(5);
    put_i32_be(out, request_id);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::int32_t>(sec_type)));
    return out;
}

std::vector<std::uint8_t> build_ping_payload() { return {0}; }
std::vector<std::uint8_t> build_stop_payload() { return {0}; }

Result<std::pair<std::int32_t, Contract>> parse_contract_message(std::span<const std::uint8_t> payload) {
    auto protocol_error = [](std::string m) { return fail(Error::stream(StreamErrorKind::ProtocolError, std::move(m))); };
    if (payload.size() < 5) return protocol_error(fmt::format("CONTRACT payload too short: {} bytes", payload.size()));
    const std::int32_t id = get_i32_be(payload);
    auto decoded = Contract::from_bytes(payload.subspan(4));
    if (!decoded) return protocol_error(fmt::format("failed to parse contract: {}", decoded.error().display()));
    const std::size_t surplus = payload.size() - 4 - decoded->second;
    if (surplus != 0)
        return protocol_error(fmt::format("CONTRACT frame has {} trailing byte(s) after the contract record", surplus));
    return std::pair{id, std::move(decoded->first)};
}

}  // namespace corvexa::kesta::protocol
