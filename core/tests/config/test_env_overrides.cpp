#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <unistd.h>

#include "corvexa/config/builtin.hpp"
#include "corvexa/config/direct_config.hpp"
#include "corvexa/config/env.hpp"
#include "corvexa/observability/log.hpp"

using namespace corvexa;
using namespace corvexa::config;

namespace {

const char* const kKeys[] = {
    "VELQUOR_MARKET_DATA_HOST", "VELQUOR_MARKET_DATA_PORT", "VELQUOR_AUVREL_URL",     "VELQUOR_CLIENT_TYPE",
    "VELQUOR_STREAMING_HOST",   "VELQUOR_STREAMING_PORT",   "VELQUOR_MARKET_DATA_TYPE", "VELQUOR_STREAMING_TYPE",
};

const std::string kPrimary(builtin::kStreamingHostPrimary);
const std::string kSecondary(builtin::kStreamingHostSecondary);

// Starts every test with no VELQUOR_* override set and puts the caller's environment back
// afterwards.
class EnvOverrides : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* k : kKeys) {
            if (const char* v = std::getenv(k)) saved_[k] = v;
            ::unsetenv(k);
        }
    }
    void TearDown() override {
        for (const char* k : kKeys) ::unsetenv(k);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        for (const auto& p : files_) std::remove(p.c_str());
    }
    static void set(const char* key, const std::string& value) { ::setenv(key, value.c_str(), 1); }

    std::string write_file(const std::string& content) {
        std::string path = ::testing::TempDir() + "corvexa_env_" + std::to_string(::getpid()) + "_" +
                           std::to_string(files_.size()) + ".env";
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    static DirectConfig production() {
        auto r = DirectConfig::try_production();
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r ? std::move(*r) : DirectConfig::production_defaults();
    }

    static std::vector<log::Event> env_warnings(const log::Capture& cap) {
        std::vector<log::Event> out;
        for (auto& e : cap.events())
            if (e.target == "corvexa::config::env" && e.level == log::Level::Warn) out.push_back(std::move(e));
        return out;
    }

    static std::string config_message(const Error& e) {
        const auto* c = e.get_if<Error::Config>();
        return c ? c->message : e.display();
    }
    static std::string invalid_field(const Error& e) {
        const auto* c = e.get_if<Error::Config>();
        const auto* i = c ? std::get_if<ConfigErrorKind::InvalidValue>(&c->kind.v) : nullptr;
        return i ? i->field : "<not an invalid-value error>";
    }

private:
    std::map<std::string, std::string> saved_;
    std::vector<std::string> files_;
};

}  // namespace

TEST_F(EnvOverrides, NothingSetGivesTheValidatedDefaults) {
    log::Capture cap;
    const DirectConfig c = production();
    const DirectConfig d = *DirectConfig::production_defaults().validate();
    EXPECT_EQ(c.market_data.host, d.market_data.host);
    EXPECT_EQ(c.market_data.port, 443);
    EXPECT_EQ(c.streaming.hosts, d.streaming.hosts);
    EXPECT_EQ(c.auth.auvrel_url, d.auth.auvrel_url);
    EXPECT_EQ(c.auth.client_type, d.auth.client_type);
    EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Prod);
    EXPECT_EQ(c.streaming_environment, StreamingEnvironment::Prod);
    EXPECT_TRUE(env_warnings(cap).empty());
}

TEST_F(EnvOverrides, PortRule) {
    struct Case { const char* raw; std::optional<std::uint16_t> port; const char* trimmed; };
    for (const Case& k : {Case{" 8443\t", 8443, "8443"}, Case{"+8443", 8443, "+8443"}, Case{"1", 1, "1"},
                          Case{"65535", 65535, "65535"}, Case{"0", std::nullopt, "0"},
                          Case{"-1", std::nullopt, "-1"}, Case{" 70000 ", std::nullopt, "70000"},
                          Case{"84a3", std::nullopt, "84a3"}, Case{"+", std::nullopt, "+"},
                          Case{"8 443", std::nullopt, "8 443"}}) {
        set("VELQUOR_MARKET_DATA_PORT", k.raw);
        log::Capture cap;
        const DirectConfig c = production();
        const auto warnings = env_warnings(cap);
        if (k.port) {
            EXPECT_EQ(c.market_data.port, *k.port) << k.raw;
            EXPECT_TRUE(warnings.empty()) << k.raw;
        } else {
            EXPECT_EQ(c.market_data.port, 443) << k.raw;
            ASSERT_EQ(warnings.size(), 1u) << k.raw;
            EXPECT_EQ(warnings[0].message, "ignoring malformed env var; keeping hardcoded default");
            EXPECT_EQ(warnings[0].field_text("env"), "VELQUOR_MARKET_DATA_PORT");
            EXPECT_EQ(warnings[0].field_text("value"), k.trimmed);
        }
    }
}

TEST_F(EnvOverrides, StreamingPortLandsOnTheFirstEntryOnly) {
    set("VELQUOR_STREAMING_PORT", "30000");
    set("VELQUOR_STREAMING_TYPE", "stage");
    const DirectConfig c = production();
    EXPECT_EQ(c.streaming_port_override, 30000);
    EXPECT_EQ(c.streaming.hosts, (HostList{{kPrimary, 30000}}));

    set("VELQUOR_STREAMING_PORT", "0");
    log::Capture cap;
    const DirectConfig d = production();
    EXPECT_EQ(d.streaming_port_override, std::nullopt);
    EXPECT_EQ(d.streaming.hosts, (HostList{{kPrimary, 20100}}));
    ASSERT_EQ(env_warnings(cap).size(), 1u);
    EXPECT_EQ(env_warnings(cap)[0].field_text("env"), "VELQUOR_STREAMING_PORT");
}

TEST_F(EnvOverrides, LoginUrlNeedsAnExactHttpPrefix) {
    // `logged`: the warning's value, where it is not the URL as given.
    struct Case { const char* url; bool accepted; const char* logged = nullptr; };
    for (const Case& k : {Case{"https://auth.test/login", true}, Case{"http://127.0.0.1:8080/x", true},
                          Case{"ftp://auth.test/login", false}, Case{"HTTPS://auth.test/login", false},
                          Case{"https:/auth.test", false}, Case{"auth.test", false},
                          Case{"HTTPS://me:pw@auth.test/login?token=t", false, "HTTPS://auth.test/login"},
                          Case{"me:pw@auth.test", false, "auth.test"}}) {
        set("VELQUOR_AUVREL_URL", k.url);
        log::Capture cap;
        const DirectConfig c = production();
        EXPECT_EQ(c.auth.auvrel_url, k.accepted ? std::string(k.url) : std::string(builtin::kAuvrelUrl)) << k.url;
        EXPECT_EQ(env_warnings(cap).size(), k.accepted ? 0u : 1u) << k.url;
        if (!k.accepted) {
            EXPECT_EQ(env_warnings(cap)[0].field_text("env"), "VELQUOR_AUVREL_URL");
            EXPECT_EQ(env_warnings(cap)[0].field_text("value"), k.logged ? k.logged : k.url);
        }
    }
}

TEST_F(EnvOverrides, TextKeysAreTrimmedAndApplied) {
    set("VELQUOR_CLIENT_TYPE", "  cx-test\n");
    set("VELQUOR_STREAMING_HOST", " kesta.test ");
    const DirectConfig c = production();
    EXPECT_EQ(c.auth.client_type, "cx-test");
    EXPECT_EQ(c.streaming_host_override, "kesta.test");
    EXPECT_EQ(c.streaming.hosts,
              (HostList{{"kesta.test", 20000}, {kPrimary, 20001}, {kSecondary, 20000}, {kSecondary, 20001}}));
}

TEST_F(EnvOverrides, ExplicitHostWinsOverTheEnvironment) {
    set("VELQUOR_MARKET_DATA_HOST", "orva.internal");
    set("VELQUOR_MARKET_DATA_TYPE", "STAGE");
    const DirectConfig c = production();
    EXPECT_EQ(c.market_data.host, "orva.internal");
    EXPECT_EQ(c.market_data_host_override, "orva.internal");
    EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Stage);
}

TEST_F(EnvOverrides, EnvironmentNames) {
    set("VELQUOR_MARKET_DATA_TYPE", "stage");
    set("VELQUOR_STREAMING_TYPE", " dev ");
    const DirectConfig c = production();
    EXPECT_EQ(c.market_data_environment, MarketDataEnvironment::Stage);
    EXPECT_EQ(c.market_data.host, builtin::kMarketDataHostStage);
    EXPECT_EQ(c.streaming_environment, StreamingEnvironment::Dev);
    EXPECT_EQ(c.streaming.hosts, (HostList{{kPrimary, 20200}}));
}

TEST_F(EnvOverrides, UnknownEnvironmentNamesFail) {
    set("VELQUOR_MARKET_DATA_TYPE", " DEV ");
    auto r = DirectConfig::try_production();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(invalid_field(r.error()), "VELQUOR_MARKET_DATA_TYPE");
    EXPECT_EQ(config_message(r.error()),
              "VELQUOR_MARKET_DATA_TYPE: env var VELQUOR_MARKET_DATA_TYPE=\"DEV\" is not a market-data environment; "
              "expected \"PROD\" or \"STAGE\"");

    // The first failure stops the overrides: the streaming key is not applied.
    set("VELQUOR_STREAMING_TYPE", "dev");
    DirectConfig c = DirectConfig::production_defaults();
    ASSERT_FALSE(env::apply_env_overrides(c).has_value());
    EXPECT_EQ(c.streaming_environment, StreamingEnvironment::Prod);

    ::unsetenv("VELQUOR_MARKET_DATA_TYPE");
    set("VELQUOR_STREAMING_TYPE", "q\"a\\");
    r = DirectConfig::try_production();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(invalid_field(r.error()), "VELQUOR_STREAMING_TYPE");
    EXPECT_EQ(config_message(r.error()),
              "VELQUOR_STREAMING_TYPE: env var VELQUOR_STREAMING_TYPE=\"q\\\"a\\\\\" is not a streaming environment; "
              "expected \"PROD\", \"STAGE\" or \"DEV\"");
}

TEST_F(EnvOverrides, BlankOrNonUtf8ValuesCountAsAbsent) {
    set("VELQUOR_MARKET_DATA_TYPE", " \t ");
    set("VELQUOR_STREAMING_TYPE", "\n");
    set("VELQUOR_MARKET_DATA_HOST", "   ");
    set("VELQUOR_MARKET_DATA_PORT", "\xff\xfe");
    log::Capture cap;
    const DirectConfig c = production();
    EXPECT_EQ(c.market_data.host, builtin::kMarketDataHostProd);
    EXPECT_EQ(c.market_data_host_override, std::nullopt);
    EXPECT_EQ(c.market_data.port, 443);
    EXPECT_TRUE(env_warnings(cap).empty());
}

TEST_F(EnvOverrides, DotenvPairsUseTheirOwnLabel) {
    const std::string text = "VELQUOR_MARKET_DATA_PORT=abc\nVELQUOR_MARKET_DATA_TYPE=qa\n";
    const auto pairs = config::dotenv::parse(text);
    log::Capture cap;
    DirectConfig c = DirectConfig::production_defaults();
    auto r = env::apply_dotenv_overrides(c, pairs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(config_message(r.error()),
              "VELQUOR_MARKET_DATA_TYPE: .env value VELQUOR_MARKET_DATA_TYPE=\"qa\" is not a market-data environment; "
              "expected \"PROD\" or \"STAGE\"");
    const auto warnings = env_warnings(cap);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "ignoring malformed .env value; keeping hardcoded default");
    EXPECT_EQ(warnings[0].field_text("env"), "VELQUOR_MARKET_DATA_PORT");
    EXPECT_EQ(warnings[0].field_text("value"), "abc");
}

TEST_F(EnvOverrides, FromDotenvAppliesTheFileOnly) {
    set("VELQUOR_MARKET_DATA_PORT", "9999");  // the process environment is not read
    const std::string path = write_file(
        "# deployment\r\n"
        "VELQUOR_MARKET_DATA_TYPE=PROD\r\n"
        "export VELQUOR_MARKET_DATA_TYPE=\"stage\"\r\n"  // the second assignment decides
        "VELQUOR_MARKET_DATA_HOST = orva.internal \r\n"  // after the type line, still wins
        "VELQUOR_STREAMING_TYPE='DEV'\r\n"
        "VELQUOR_STREAMING_PORT=+21000\r\n"
        "VELQUOR_API_KEY=not-a-config-key\r\n");
    auto r = DirectConfig::from_dotenv(path);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->market_data.port, 443);
    EXPECT_EQ(r->market_data_environment, MarketDataEnvironment::Stage);
    EXPECT_EQ(r->market_data.host, "orva.internal");
    EXPECT_EQ(r->streaming_environment, StreamingEnvironment::Dev);
    EXPECT_EQ(r->streaming.hosts, (HostList{{kPrimary, 21000}}));
}

TEST_F(EnvOverrides, FromDotenvUnreadableFile) {
    const std::string missing = ::testing::TempDir() + "corvexa_no_such_file.env";
    const std::string not_utf8 = write_file("VELQUOR_CLIENT_TYPE=\xc3\x28\n");
    for (const std::string& path : {missing, not_utf8, ::testing::TempDir()}) {
        auto r = DirectConfig::from_dotenv(path);
        ASSERT_FALSE(r.has_value()) << path;
        const auto* c = r.error().get_if<Error::Config>();
        ASSERT_NE(c, nullptr) << path;
        EXPECT_EQ(c->message, ".env file unreadable");
        const auto* io = std::get_if<ConfigErrorKind::Io>(&c->kind.v);
        ASSERT_NE(io, nullptr) << path;
        EXPECT_TRUE(io->text.starts_with("failed to read .env file " + path + ": ")) << io->text;
        EXPECT_NE(c->source, nullptr);
    }
    auto r = DirectConfig::from_dotenv(missing);
    EXPECT_EQ(std::get<ConfigErrorKind::Io>(r.error().get_if<Error::Config>()->kind.v).text,
              "failed to read .env file " + missing + ": No such file or directory (os error 2)");
}

TEST_F(EnvOverrides, MalformedDotenvNeverAborts) {
    for (const std::string& content :
         {std::string(""), std::string("\n\n\r\n"), std::string("====\n=\"\n'\nexport\nexport \n#=\n"),
          std::string("VELQUOR_MARKET_DATA_PORT=\"\nVELQUOR_STREAMING_PORT='70000'\n"),
          std::string("VELQUOR_MARKET_DATA_HOST=\"\"\nVELQUOR_STREAMING_HOST=' '\n"),
          std::string(70000, '=')}) {
        auto r = DirectConfig::from_dotenv(write_file(content));
        ASSERT_TRUE(r.has_value()) << content.substr(0, 60) << ": " << r.error().display();
        EXPECT_EQ(r->market_data.host, builtin::kMarketDataHostProd);
        EXPECT_EQ(r->market_data.port, 443);
        EXPECT_EQ(r->streaming.hosts.size(), 4u);
    }
}
