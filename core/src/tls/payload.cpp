#include "corvexa/tls/payload.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "corvexa/util/text.hpp"
#include "util/overloaded.hpp"

namespace corvexa::tls {
namespace {

constexpr std::string_view kCredentialsField = "auth.credentials";
constexpr std::uint8_t kEmailPasswordTag = 0;
constexpr std::uint8_t kApiKeyTag = 3;
constexpr std::uint8_t kApiKeyUserTag = 2;

void append(SecretBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(SecretBytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

Result<SecretBytes> build_api_key_payload(std::string_view user, std::string_view key) {
    const std::size_t b = kClientBuildId.size(), l = user.size(), k = key.size();
    if (l > kMaxUserBytes)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("user field is {} bytes; the KESTA credentials length field can only represent 0..=127 "
                        "bytes; shorten the email",
                        l)));
    const std::size_t total = b + l + k + 5;
    if (total > kMaxLoginPayload)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("API-key credentials payload is {} bytes, exceeding the KESTA {}-byte frame limit (build id "
                        "{} bytes + user {} bytes + key {} bytes + 5-byte header); shorten the API key",
                        total, kMaxLoginPayload, b, l, k)));
    SecretBytes out;
    out.reserve(total);
    append(out, {kApiKeyTag, static_cast<std::uint8_t>(b)});
    append(out, kClientBuildId);
    append(out, {kApiKeyUserTag, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)});
    append(out, user);
    append(out, key);
    return out;
}

}  // namespace

Result<SecretBytes> build_credentials_payload(std::string_view user, std::string_view password) {
    const std::size_t l = user.size(), p = password.size();
    const std::size_t total = l + p + 3;
    if (total > kMaxLoginPayload)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("credentials payload is {} bytes, exceeding the KESTA {}-byte frame limit (username {} bytes "
                        "+ password {} bytes + 3-byte header); shorten the email or password",
                        total, kMaxLoginPayload, l, p)));
    if (l > kMaxUserBytes)
        return fail(Error::config_invalid(
            kCredentialsField,
            fmt::format("username is {} bytes; the KESTA credentials length field is a single byte and can only "
                        "represent 0..=127 bytes; shorten the email",
                        l)));
    SecretBytes out;
    out.reserve(total);
    append(out, {kEmailPasswordTag, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)});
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

std::string payload_text(std::span<const std::uint8_t> payload) {
    return text::lossy_utf8({reinterpret_cast<const char*>(payload.data()), payload.size()});
}

}  // namespace corvexa::tls
