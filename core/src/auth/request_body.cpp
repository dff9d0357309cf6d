// The login body: compact JSON written straight into its wiping buffer, so the password or
// key is never copied anywhere else.
#include <fmt/format.h>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::auth::auvrel {

AuthRequest AuthRequest::from(const Credentials& credentials, config::MarketDataEnvironment environment) {
    AuthRequest r;
    if (const auto* ep = std::get_if<EmailPassword>(&credentials.method())) {
        r.email = ep->email;
        r.password = ep->password.view();
    } else {
        r.api_key = std::get<ApiKey>(credentials.method()).key.view();
    }
    r.stage = environment == config::MarketDataEnvironment::Stage;
    return r;
}

class BodyWriter {
public:
    BodyWriter() : body_(new SecretJsonBody()) {}

    // Writes `"name":"value"`, with a comma before every member but the first.
    bool member(std::string_view name, std::string_view value) {
        if (!text::is_valid_utf8(value)) return false;
        separator();
        string(name);
        put(':');
        string(value);
        return true;
    }

    void raw_member(std::string_view name, std::string_view json) {
        separator();
        string(name);
        put(':');
        put(json);
    }

    BodyView finish() {
        if (first_) put('{');  // no member: still an object
        put('}');
        return BodyView(std::move(body_));
    }

private:
    void separator() { put(first_ ? '{' : ','), first_ = false; }
    void put(char c) { body_->buf_.push_back(c); }
    void put(std::string_view s) { body_->buf_.insert(body_->buf_.end(), s.begin(), s.end()); }

    void string(std::string_view s) { text::append_json_string(body_->buf_, s); }

    std::unique_ptr<SecretJsonBody> body_;
    bool first_ = true;
};

Result<BodyView> auth_request_body_bytes(const AuthRequest& request) {
    BodyWriter w;
    const std::pair<std::string_view, const std::optional<std::string_view>*> members[] = {
        {"email", &request.email}, {"password", &request.password}, {"apiKey", &request.api_key}};
    for (const auto& [name, value] : members) {
        if (*value && !w.member(name, **value))
            return fail(Error::auth(AuthErrorKind::ServerError,
                                    fmt::format("failed to encode auth request: {} is not valid UTF-8", name)));
    }
    if (request.stage) w.raw_member("authEnv", R"({"envType":"STAGE"})");
    return w.finish();
}

}  // namespace corvexa::auth::auvrel
