#pragma once
// What the caller proves its identity with: an e-mail and password, or an API key with an
// optional e-mail. Every constructor trims the texts and lower-cases the e-mail (full
// Unicode lower-casing); the password and the key keep their case and live only in wiping
// buffers. Copies get wiping buffers of their own. Nothing here logs, and no error text
// carries a password or a key.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvexa/error.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::auth {

struct EmailPassword {
    std::string email;
    util::SecretString password;
};

// The e-mail, when present, only identifies the account; it is never sent at login.
struct ApiKey {
    std::optional<std::string> email;
    util::SecretString key;
};

using AuthMethod = std::variant<EmailPassword, ApiKey>;

class Credentials {
public:
    // E-mail and password. The password argument's buffer is wiped before it is released.
    // Any text is accepted, empty ones included.
    Credentials(std::string email, std::string password);

    // API key without an e-mail. The owned form wipes the caller's buffer; the borrowed
    // form works on a wiping copy.
    static Credentials api_key(std::string&& key);
    static Credentials api_key(std::string_view key);
    static Credentials api_key(const char* key) { return api_key(std::string_view(key)); }
    // API key with an e-mail, which is dropped when it is blank after trimming.
    static Credentials api_key_with_email(std::string key, std::string email);

    // The two-line credentials file form: line 1 the e-mail, line 2 the password, later
    // lines ignored. Errors: Auth InvalidCredentials for fewer than two lines or a blank
    // e-mail (checked first) or password.
    static Result<Credentials> parse(std::string_view text);
    // parse() of a file's contents; an unreadable or non-UTF-8 file is a Config Io error.
    static Result<Credentials> from_file(std::string_view path);
    // The API key of VELQUOR_API_KEY; e-mail and password never come from the environment.
    static Result<Credentials> from_env();
    // VELQUOR_API_KEY when it is set and not blank, otherwise from_file(path).
    static Result<Credentials> from_env_or_file(std::string_view path);
    // VELQUOR_API_KEY of a .env file, else its VELQUOR_EMAIL and VELQUOR_PASSWORD pair.
    static Result<Credentials> from_dotenv(std::string_view path);

    const AuthMethod& method() const noexcept { return method_; }
    // The e-mail of either method, when there is one.
    std::optional<std::string_view> email() const noexcept;

private:
    explicit Credentials(AuthMethod method) : method_(std::move(method)) {}

    AuthMethod method_;
};

}  // namespace corvexa::auth
