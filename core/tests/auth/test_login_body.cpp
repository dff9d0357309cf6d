#include <gtest/gtest.h>

#include "corvexa/auth/auvrel.hpp"
#include "corvexa/util/text.hpp"

using namespace corvexa;
using auth::Credentials;
using namespace auth::auvrel;
using config::MarketDataEnvironment;

namespace {

std::string body_of(const Credentials& c, MarketDataEnvironment env) {
    const auto body = auth_request_body_bytes(AuthRequest::from(c, env));
    EXPECT_TRUE(body.has_value());
    return body ? std::string((*body)->bytes()) : std::string();
}

}  // namespace

TEST(LoginBody, MembersInOrderWithoutWhitespace) {
    EXPECT_EQ(body_of(Credentials("Me@X.com", "pw"), MarketDataEnvironment::Prod),
              R"({"email":"me@x.com","password":"pw"})");
    EXPECT_EQ(body_of(Credentials("a@b.c", "pw"), MarketDataEnvironment::Stage),
              R"({"email":"a@b.c","password":"pw","authEnv":{"envType":"STAGE"}})");
    // The e-mail held with an API key is never sent.
    EXPECT_EQ(body_of(Credentials::api_key_with_email("key", "a@b.c"), MarketDataEnvironment::Prod),
              R"({"apiKey":"key"})");
    EXPECT_EQ(body_of(Credentials::api_key("key"), MarketDataEnvironment::Stage),
              R"({"apiKey":"key","authEnv":{"envType":"STAGE"}})");
}

TEST(LoginBody, StringsAreEscapedAsJsonRequires) {
    EXPECT_EQ(body_of(Credentials("a@b.c", "q\"b\\s/\n\t\x01\x1f\u00e9\U0001F600"), MarketDataEnvironment::Prod),
              "{\"email\":\"a@b.c\",\"password\":\"q\\\"b\\\\s/\\n\\t\\u0001\\u001f\u00e9\U0001F600\"}");
}

TEST(LoginBody, BufferStartsAt128BytesAndNonUtf8CannotBeEncoded) {
    const auto small = auth_request_body_bytes(AuthRequest::from(Credentials::api_key("k"), MarketDataEnvironment::Prod));
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ((*small)->capacity(), SecretJsonBody::kInitialCapacity);

    const std::string long_key(500, 'x');
    const auto big = auth_request_body_bytes(AuthRequest::from(Credentials::api_key(long_key), MarketDataEnvironment::Prod));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ((*big)->bytes().size(), 500u + 13u);

    const auto bad = auth_request_body_bytes(AuthRequest::from(Credentials("a@b.c", "\xff"), MarketDataEnvironment::Prod));
    ASSERT_FALSE(bad.has_value());
    const auto* e = bad.error().get_if<Error::Auth>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, AuthErrorKind::ServerError);
    EXPECT_TRUE(e->message.starts_with("failed to encode auth request: ")) << e->message;
    EXPECT_EQ(e->message.find('\xff'), std::string::npos);
}

TEST(LoginLogForms, EmailLabels) {
    const std::pair<const char*, const char*> cases[] = {
        {"ab@example.com", "ab...@example.com"},
        {"abcde@example.com", "abc...@example.com"},
        {"\u00e9\u00e8\u00ea\u00eb@x.fr", "\u00e9\u00e8\u00ea...@x.fr"},  // characters, not bytes
        {"no-at-sign", "<redacted>"},
        {"@example.com", "<redacted>"},
        {"someone@", "<redacted>"},
        {"abcd@ef@gh", "abc...@ef@gh"},  // the domain keeps later at signs
    };
    for (const auto& [email, label] : cases) EXPECT_EQ(redacted_email_prefix(email), label) << email;
}

TEST(LoginLogForms, UrlsLoseUserInformationQueryAndFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://auth.example.com/identity/terminal/auth_user", "https://auth.example.com/identity/terminal/auth_user"},
        {"https://user:pa%40ss@auth.example.com:8443/p?token=abc#frag", "https://auth.example.com:8443/p"},
        {"http://u@127.0.0.1?x=1", "http://127.0.0.1"},
        {"https://host/path/with@sign?q", "https://host/path/with@sign"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(text::redacted_url(url), shown) << url;
    EXPECT_EQ(server_error_message(503), "authentication failed (server returned HTTP 503)");
}
