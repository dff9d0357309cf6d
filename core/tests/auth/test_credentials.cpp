#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "corvexa/auth/credentials.hpp"
#include "corvexa/config/direct_config.hpp"
#include "support/peer_process.hpp"

using namespace corvexa;
using auth::ApiKey;
using auth::Credentials;
using auth::EmailPassword;

namespace {

const EmailPassword& email_password(const Credentials& c) { return std::get<EmailPassword>(c.method()); }
const ApiKey& api_key(const Credentials& c) { return std::get<ApiKey>(c.method()); }

void expect_auth_error(const Result<Credentials>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<Error::Auth>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->kind, AuthErrorKind::InvalidCredentials);
    EXPECT_EQ(e->message, message);
}

void expect_config_invalid(const Result<Credentials>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<Error::Config>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    const auto* kind = std::get_if<ConfigErrorKind::InvalidValue>(&e->kind.v);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->field, "api_key_from_env");
    EXPECT_EQ(kind->message, message);
}

// Sets or clears VELQUOR_API_KEY for one test and restores it afterwards.
class ApiKeyVariable {
public:
    explicit ApiKeyVariable(const char* value) {
        if (const char* old = std::getenv("VELQUOR_API_KEY")) old_ = old;
        if (value) ::setenv("VELQUOR_API_KEY", value, 1);
        else ::unsetenv("VELQUOR_API_KEY");
    }
    ~ApiKeyVariable() {
        if (old_) ::setenv("VELQUOR_API_KEY", old_->c_str(), 1);
        else ::unsetenv("VELQUOR_API_KEY");
    }

private:
    std::optional<std::string> old_;
};

class CredentialFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("creds_"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, std::string_view content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

}  // namespace

TEST(Credentials, ConstructorsTrimAndLowerCaseTheEmailButKeepTheSecretsCase) {
    const Credentials c("  MiXed.Case@Example.COM \t", "  PassWord 1  ");
    EXPECT_EQ(email_password(c).email, "mixed.case@example.com");
    EXPECT_EQ(email_password(c).password.view(), "PassWord 1");

    // Lower-casing is full Unicode, not only ASCII.
    EXPECT_EQ(email_password(Credentials("ÄNGSTRÖM@X.SE", "p")).email, "ängström@x.se");

    const auto key = Credentials::api_key(std::string_view("\u00a0 KeY-123 \n"));
    EXPECT_FALSE(api_key(key).email);
    EXPECT_EQ(api_key(key).key.view(), "KeY-123");

    EXPECT_FALSE(api_key(Credentials::api_key_with_email("k", " \t ")).email);
    const auto with_email = Credentials::api_key_with_email(" k ", " A@B.C ");
    EXPECT_EQ(api_key(with_email).email, "a@b.c");
    EXPECT_EQ(api_key(with_email).key.view(), "k");
    EXPECT_EQ(with_email.email(), "a@b.c");

    // Empty texts are accepted by the constructors.
    EXPECT_EQ(email_password(Credentials("", "")).password.view(), "");
}

TEST(Credentials, OwnedSecretsAreWipedInTheCallersBuffer) {
    std::string key(64, 'k');
    const char* storage = key.data();
    const auto c = Credentials::api_key(std::move(key));
    EXPECT_EQ(api_key(c).key.view(), std::string(64, 'k'));
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(storage[i], '\0') << i;

    // Copies hold their own buffers.
    Credentials copy = c;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    EXPECT_NE(api_key(copy).key.view().data(), api_key(c).key.view().data());
    EXPECT_EQ(api_key(copy).key.view(), api_key(c).key.view());
}

TEST(Credentials, ParseTheTwoLineFileForm) {
    const auto ok = Credentials::parse("User@Example.com\r\n  s3cret \r\nignored\n");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(email_password(*ok).email, "user@example.com");
    EXPECT_EQ(email_password(*ok).password.view(), "s3cret");  // no carriage return

    const std::string two_lines = "creds.txt must contain at least 2 lines (email + password), got ";
    expect_auth_error(Credentials::parse(""), two_lines + "0");
    expect_auth_error(Credentials::parse("only@line.com\n"), two_lines + "1");
    expect_auth_error(Credentials::parse(" \n \n"), "email (line 1) is empty");  // e-mail checked first
    expect_auth_error(Credentials::parse("a@b.c\n\t\n"), "password (line 2) is empty");
}

TEST_F(CredentialFiles, FromFileReadsTheFileOrReportsWhyNot) {
    const auto ok = Credentials::from_file(write("creds.txt", "a@b.c\npw\n"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(email_password(*ok).password.view(), "pw");

    const std::string missing = dir_ + "/missing.txt";
    const auto r = Credentials::from_file(missing);
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<Error::Config>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "credentials file unreadable");
    const auto* io = std::get_if<ConfigErrorKind::Io>(&e->kind.v);
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->text.starts_with("failed to read credentials file " + missing + ": ")) << io->text;
    EXPECT_NE(e->source, nullptr);

    const auto bad_utf8 = Credentials::from_file(write("bad.txt", "a@b.c\n\xff\xfe\n"));
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_TRUE(bad_utf8.error().is<Error::Config>());
}

TEST_F(CredentialFiles, EnvironmentGivesOnlyAnApiKey) {
    {
        ApiKeyVariable v(nullptr);
        expect_config_invalid(Credentials::from_env(), "VELQUOR_API_KEY is not set in the environment");
    }
    {
        ApiKeyVariable v("\xff\xfe");
        expect_config_invalid(Credentials::from_env(), "VELQUOR_API_KEY is not set in the environment");
    }
    {
        ApiKeyVariable v("   ");
        expect_config_invalid(Credentials::from_env(), "VELQUOR_API_KEY is set but empty");
        // A blank key falls back to the file, and nothing about the variable is reported.
        const auto r = Credentials::from_env_or_file(write("creds.txt", "a@b.c\npw"));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(email_password(*r).email, "a@b.c");
    }
    {
        ApiKeyVariable v("  env-key ");
        const auto r = Credentials::from_env();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(api_key(*r).key.view(), "env-key");
        const auto first = Credentials::from_env_or_file(dir_ + "/missing");
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(api_key(*first).key.view(), "env-key");
    }
}

TEST_F(CredentialFiles, DotenvPrefersTheApiKeyThenThePair) {
    struct Case {
        const char* text;
        std::optional<std::string> key;  // expected API key, else the pair below
        std::string email, password;
    };
    const Case cases[] = {
        {"VELQUOR_EMAIL=A@B.C\nVELQUOR_PASSWORD=pw\nexport VELQUOR_API_KEY=\" key \"\n", "key", "", ""},
        {"VELQUOR_API_KEY=\"\"\nVELQUOR_EMAIL= Me@X.Y \nVELQUOR_PASSWORD='p w'\n", std::nullopt, "me@x.y", "p w"},
        {"VELQUOR_API_KEY=first\nVELQUOR_API_KEY=second\n", "second", "", ""},
    };
    for (const auto& c : cases) {
        const auto r = Credentials::from_dotenv(write(".env", c.text));
        ASSERT_TRUE(r.has_value()) << c.text;
        if (c.key) {
            EXPECT_EQ(api_key(*r).key.view(), *c.key) << c.text;
            EXPECT_FALSE(api_key(*r).email) << c.text;
        } else {
            EXPECT_EQ(email_password(*r).email, c.email) << c.text;
            EXPECT_EQ(email_password(*r).password.view(), c.password) << c.text;
        }
    }

    expect_auth_error(Credentials::from_dotenv(write(".env", "VELQUOR_EMAIL=a@b.c\n")),
                      ".env file must define VELQUOR_API_KEY, or both VELQUOR_EMAIL and VELQUOR_PASSWORD");

    const auto r = Credentials::from_dotenv(dir_ + "/none.env");
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<Error::Config>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, ".env file unreadable");
    EXPECT_TRUE(std::get<ConfigErrorKind::Io>(e->kind.v).text.starts_with("failed to read .env file "));
}

// The file system would open only the text before the NUL: a file the caller did not name.
TEST_F(CredentialFiles, APathHoldingANulIsRefusedBeforeAnythingIsOpened) {
    const std::string creds = write("creds.txt", "a@b.c\npw\n");
    const std::string env = write(".env", "VELQUOR_API_KEY=k\nVELQUOR_MARKET_DATA_TYPE=STAGE\n");
    ApiKeyVariable unset(nullptr);
    const auto expect_refused = [](const Error& e, const std::string& what) {
        const auto* c = e.get_if<Error::Config>();
        ASSERT_NE(c, nullptr) << e.debug();
        const auto* invalid = std::get_if<ConfigErrorKind::InvalidValue>(&c->kind.v);
        ASSERT_NE(invalid, nullptr) << e.debug();
        EXPECT_EQ(invalid->field, "path");
        EXPECT_TRUE(invalid->message.starts_with(what + " path ")) << invalid->message;
        EXPECT_TRUE(invalid->message.ends_with(" holds a NUL character")) << invalid->message;
    };
    const std::string nul = std::string("\0", 1) + ".bak";
    for (const std::string& suffix : {nul, std::string("\0", 1)}) {
        SCOPED_TRACE(suffix.size());
        for (const auto& r : {Credentials::from_file(creds + suffix), Credentials::from_env_or_file(creds + suffix)}) {
            ASSERT_FALSE(r.has_value());
            expect_refused(r.error(), "credentials file");
        }
        const auto from_dotenv = Credentials::from_dotenv(env + suffix);
        ASSERT_FALSE(from_dotenv.has_value());
        expect_refused(from_dotenv.error(), ".env file");
        const auto config = config::DirectConfig::from_dotenv(env + suffix);
        ASSERT_FALSE(config.has_value());
        expect_refused(config.error(), ".env file");
    }
}
