#include "corvexa/auth/credentials.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "corvexa/config/dotenv.hpp"
#include "corvexa/util/lines.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::auth {

namespace {

constexpr std::string_view kApiKeyVar = "VELQUOR_API_KEY";
constexpr std::string_view kEmailVar = "VELQUOR_EMAIL";
constexpr std::string_view kPasswordVar = "VELQUOR_PASSWORD";
constexpr std::string_view kApiKeyFromEnvField = "api_key_from_env";

std::string normal_email(std::string_view email) { return text::to_lower(text::trim(email)); }

util::SecretString trimmed_secret(std::string_view text) { return util::SecretString(text::trim(text)); }

Error invalid_credentials(std::string message) {
    return Error::auth(AuthErrorKind::InvalidCredentials, std::move(message));
}

// The environment's VELQUOR_API_KEY in a wiping buffer; none when unset or not UTF-8.
std::optional<util::SecretString> api_key_from_environment() {
    const char* raw = std::getenv(std::string(kApiKeyVar).c_str());
    if (raw == nullptr) return std::nullopt;
    util::SecretString value{std::string_view(raw)};
    if (!text::is_valid_utf8(value.view())) return std::nullopt;
    return value;
}

}  // namespace

Credentials::Credentials(std::string email, std::string password)
    : method_(EmailPassword{normal_email(email), trimmed_secret(password)}) {
    util::wipe(password);
}

Credentials Credentials::api_key(std::string&& key) {
    Credentials c = api_key(std::string_view(key));
    util::wipe(key);
    return c;
}

Credentials Credentials::api_key(std::string_view key) {
    return Credentials(ApiKey{std::nullopt, trimmed_secret(key)});
}

Credentials Credentials::api_key_with_email(std::string key, std::string email) {
    std::string normal = normal_email(email);
    std::optional<std::string> kept;
    if (!normal.empty()) kept = std::move(normal);
    Credentials c(ApiKey{std::move(kept), trimmed_secret(key)});
    util::wipe(key);
    return c;
}

std::optional<std::string_view> Credentials::email() const noexcept {
    if (const auto* ep = std::get_if<EmailPassword>(&method_)) return ep->email;
    const auto& ak = std::get<ApiKey>(method_);
    if (ak.email) return *ak.email;
    return std::nullopt;
}

Result<Credentials> Credentials::parse(std::string_view text) {
    const auto lines = text::split_lines(text);
    if (lines.size() < 2)
        return fail(invalid_credentials(
            fmt::format("creds.txt must contain at least 2 lines (email + password), got {}", lines.size())));
    std::string email = normal_email(lines[0]);
    if (email.empty()) return fail(invalid_credentials("email (line 1) is empty"));
    const std::string_view password = text::trim(lines[1]);
    if (password.empty()) return fail(invalid_credentials("password (line 2) is empty"));
    return Credentials(EmailPassword{std::move(email), util::SecretString(password)});
}

Result<Credentials> Credentials::from_file(std::string_view path) {
    const auto text = util::read_secret_file(path, "credentials file");
    if (!text) return fail(text.error());
    return parse(text->view());
}

Result<Credentials> Credentials::from_env() {
    const auto value = api_key_from_environment();
    if (!value)
        return fail(Error::config_invalid(kApiKeyFromEnvField, "VELQUOR_API_KEY is not set in the environment"));
    if (text::trim(value->view()).empty())
        return fail(Error::config_invalid(kApiKeyFromEnvField, "VELQUOR_API_KEY is set but empty"));
    return api_key(value->view());
}

Result<Credentials> Credentials::from_env_or_file(std::string_view path) {
    if (const auto value = api_key_from_environment(); value && !text::trim(value->view()).empty())
        return api_key(value->view());
    return from_file(path);
}

Result<Credentials> Credentials::from_dotenv(std::string_view path) {
    const auto text = util::read_secret_file(path, ".env file");
    if (!text) return fail(text.error());
    const config::dotenv::Pairs pairs = config::dotenv::parse(text->view());
    if (const auto key = config::dotenv::lookup(pairs, kApiKeyVar)) return api_key(*key);
    const auto email = config::dotenv::lookup(pairs, kEmailVar);
    const auto password = config::dotenv::lookup(pairs, kPasswordVar);
    if (email && password) return Credentials(EmailPassword{normal_email(*email), trimmed_secret(*password)});
    return fail(invalid_credentials(
        fmt::format(".env file must define {}, or both {} and {}", kApiKeyVar, kEmailVar, kPasswordVar)));
}

}  // namespace corvexa::auth
