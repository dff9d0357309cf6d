// The login against the local fake Auvrel server: the request on the wire, the mapping of
// every answer, retries, trust, cancellation, and what the log events may show.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "auth/auvrel_peer.hpp"
#include "corvexa/auth/auvrel.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/text.hpp"
#include "grpc/tls_context.hpp"
#include "support/peer_process.hpp"
#include "util/async_test_support.hpp"

using namespace corvexa;
using auth::AuthResponse;
using auth::Credentials;
using auth::auvrel::authenticate_at;
using auth::auvrel::LoginOptions;
using config::MarketDataEnvironment;
using test_support::AuvrelPeer;
using util::testing::eventually;

namespace {

constexpr const char* kKey = "7b3e9d02-6a1c-4f8b-b2d7-53c0e8a91f46";
constexpr std::string_view kTarget = "corvexa::auth::auvrel";

std::string decode_base64(std::string_view in) {
    static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : in) {
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos) continue;  // padding
        bits = (bits << 6) | static_cast<unsigned>(pos);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// The login's warnings, in order.
std::vector<log::Event> login_warnings(const log::Capture& capture) {
    std::vector<log::Event> warns;
    for (auto& e : capture.events())
        if (e.level == log::Level::Warn && e.target == kTarget) warns.push_back(e);
    return warns;
}

// Three attempts were made: two retried with a warning, the third ending the login. They
// are counted on the client's side; on a loaded machine a later attempt's time can run out
// before its request reaches the peer, which still counts it as timed out and retried.
void expect_three_attempts(const log::Capture& capture) {
    std::vector<std::string> attempts;
    for (const auto& e : login_warnings(capture))
        if (e.message == "Auvrel auth request failed (transient), retrying") attempts.push_back(e.field_text("attempt"));
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2"}));
}

const Error::Auth& auth_error(const Result<AuthResponse>& r) {
    static const Error::Auth none{AuthErrorKind::ServerError, "<not an auth error>"};
    if (r) return none;
    const auto* e = r.error().get_if<Error::Auth>();
    return e ? *e : none;
}

class Login : public util::testing::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        peer_ = AuvrelPeer::start(AuvrelPeer::Scheme::Https);
        ASSERT_NE(peer_, nullptr);
    }

    // Short limits so no test waits for the production ones.
    LoginOptions options() const {
        LoginOptions o;
        o.extra_ca_pem = peer_->ca_pem();
        o.limits.total = Duration::from_millis(3000);
        o.limits.connect = Duration::from_millis(2000);
        o.limits.retry_delay = Duration::from_millis(50);
        return o;
    }

    Result<AuthResponse> login(const Credentials& c, std::string url = {},
                               MarketDataEnvironment env = MarketDataEnvironment::Prod,
                               std::optional<LoginOptions> o = std::nullopt) {
        if (url.empty()) url = peer_->url();
        return run(authenticate_at(url, kKey, c, env, o ? *o : options()));
    }

    std::unique_ptr<AuvrelPeer> peer_;
};

TEST_F(Login, SendsOnlyTheSpecifiedHeadersAndTheExactBody) {
    const auto r = login(Credentials(" Someone@Example.com ", "p4ss"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto s = peer_->state();
    EXPECT_EQ(r->session_id.view(), s["sessions"][0].get<std::string>());
    ASSERT_TRUE(r->user.has_value());
    EXPECT_EQ(r->user->max_concurrent_requests(), 8u);
    EXPECT_EQ(r->session_created, "2024-05-01T12:00:00Z");

    ASSERT_TRUE(login(Credentials::api_key_with_email("the-key", "a@b.c"), {}, MarketDataEnvironment::Stage));

    const auto requests = peer_->state()["requests"];
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(decode_base64(requests[0]["body_b64"].get<std::string>()),
              R"({"email":"someone@example.com","password":"p4ss"})");
    EXPECT_EQ(decode_base64(requests[1]["body_b64"].get<std::string>()),
              R"({"apiKey":"the-key","authEnv":{"envType":"STAGE"}})");

    for (const auto& req : requests) {
        EXPECT_EQ(req["method"], "POST");
        EXPECT_EQ(req["path"], "/identity/terminal/auth_user");
        std::vector<std::string> ours;
        std::vector<std::string> names;
        for (const auto& h : req["headers"]) {
            const auto name = text::ascii_lower(h[0].get<std::string>());
            const auto value = h[1].get<std::string>();
            names.push_back(name);
            if (name == "vq-terminal-key" || name == "accept" || name == "content-type") ours.push_back(name + ": " + value);
        }
        std::sort(names.begin(), names.end());
        // Besides the three, only what HTTP itself needs.
        EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host", "vq-terminal-key"}));
        EXPECT_EQ(ours, (std::vector<std::string>{std::string("vq-terminal-key: ") + kKey, "accept: application/json",
                                                  "content-type: application/json"}));
    }
}

TEST_F(Login, EveryAnswerMapsToItsResultWithoutRetry) {
    const std::string good = "0a4eb91d-1790-4897-800a-5f99264b90ec";
    struct Case {
        nlohmann::json answer;
        std::optional<AuthErrorKind> kind;  // none: success
        std::string message;
    };
    const std::string invalid = "invalid credentials (server returned 401/404)";
    // The error says what was wrong with the answer, never quoting it.
    const auto malformed = [](std::string_view why) { return fmt::format("authentication response was malformed: {}", why); };
    const std::string not_json = malformed("invalid JSON at byte 1 reading struct AuthResponse");
    const Case cases[] = {
        {{{"status", 401}}, AuthErrorKind::InvalidCredentials, invalid},
        {{{"status", 404}, {"body", "{\"sessionId\":\"" + good + "\"}"}}, AuthErrorKind::InvalidCredentials, invalid},
        {{{"status", 403}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 403)"},
        {{{"status", 302}, {"headers", {{"Location", peer_->url("/elsewhere")}}}},
         AuthErrorKind::ServerError, "authentication failed (server returned HTTP 302)"},
        {{{"status", 500}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 500)"},
        {{{"status", 503}}, AuthErrorKind::ServerError, "authentication failed (server returned HTTP 503)"},
        {{{"status", 200}, {"body", ""}}, AuthErrorKind::ServerError, not_json},
        {{{"status", 200}, {"body", "<html>not json</html>"}}, AuthErrorKind::ServerError, not_json},
        {{{"status", 200}, {"json", {{"user", nullptr}}}}, AuthErrorKind::ServerError,
         malformed("missing field `sessionId` in struct AuthResponse")},
        {{{"status", 200}, {"body", "{\"sessionId\":\"" + good + "\",\"sessionId\":\"" + good + "\"}"}},
         AuthErrorKind::ServerError, malformed("duplicate field `sessionId` in struct AuthResponse")},
        {{{"status", 200}, {"json", {{"sessionId", good.substr(1)}}}}, AuthErrorKind::ServerError,
         "Auvrel API returned invalid session UUID (redacted): uuid length must be 36"},
        {{{"status", 201}, {"json", {{"sessionId", good}, {"user", nullptr}, {"extra", {1, 2}}}}}, std::nullopt, ""},
        {{{"status", 200}, {"framing", "chunked"}, {"json", {{"sessionId", good}, {"user", nullptr}}}}, std::nullopt, ""},
        {{{"status", 200}, {"framing", "close"}, {"json", {{"sessionId", good}, {"user", nullptr}}}}, std::nullopt, ""},
        // The same answer where the TCP connection ends without TLS's close alert.
        {{{"status", 200}, {"framing", "close"}, {"close_notify", false}, {"json", {{"sessionId", good}, {"user", nullptr}}}},
         AuthErrorKind::ServerError, malformed("the body ran to an end of the connection without a TLS close")},
    };
    for (const auto& c : cases) {
        peer_->reset();
        peer_->script(nlohmann::json::array({c.answer}));
        const auto r = login(Credentials("a@b.c", "pw"));
        EXPECT_EQ(peer_->logins(), 1) << c.answer.dump();
        if (!c.kind) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->session_id.view(), good);
            EXPECT_FALSE(r->user.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.answer.dump();
        EXPECT_EQ(auth_error(r).kind, *c.kind) << c.answer.dump();
        EXPECT_EQ(auth_error(r).message, c.message) << c.answer.dump();
    }
}

// The answer's framing as a hostile or old-fashioned server writes it, each part in a
// read of its own.
TEST_F(Login, AnswersFramedByHandAreReadByTheirFraming) {
    const std::string good = "0a4eb91d-1790-4897-800a-5f99264b90ec";
    const std::string json = "{\"sessionId\":\"" + good + "\",\"user\":null}";
    const std::string length = std::to_string(json.size());
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json);
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        std::optional<std::string> error;  // none: the session is taken
    };
    const Case cases[] = {
        // Read as chunks, the second part would be a well-formed answer of its own.
        {"a chunk size that wraps 64 bits",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFE\r\n", chunk},
         "authentication response was malformed: malformed chunked framing"},
        {"a body that ends before its length",
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size() + 1) + "\r\n\r\n" + json},
         "authentication response was malformed: the body was cut short"},
        {"a folded field and a length listed twice",
         {"HTTP/1.1 200 OK\r\nX-Note: a\r\n b\r\nContent-Length: " + length + ", " + length + "\r\n\r\n", json},
         std::nullopt},
        {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: " + length + ", 1\r\n\r\n" + json},
         "Auvrel API request failed: malformed response head"},
        {"bare LF line ends", {"HTTP/1.1 200 OK\nContent-Length: " + length + "\n\n" + json},
         "Auvrel API request failed: malformed response head"},
        {"an informational head first",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + json},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_->reset();
        peer_->script(nlohmann::json::array({{{"raw", c.parts}}}));
        const auto r = login(Credentials("a@b.c", "pw"));
        EXPECT_EQ(peer_->logins(), 1);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->session_id.view(), good);
            continue;
        }
        EXPECT_EQ(auth_error(r).kind, AuthErrorKind::ServerError);
        EXPECT_EQ(auth_error(r).message, *c.error);
    }
}

TEST_F(Login, OversizedBodyIsMalformed) {
    peer_->script(nlohmann::json::array(
        {{{"status", 200}, {"json", {{"sessionId", "0a4eb91d-1790-4897-800a-5f99264b90ec"}, {"pad", std::string(4096, 'x')}}}}}));
    auto o = options();
    o.limits.max_response_bytes = 1024;
    const auto r = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    EXPECT_EQ(auth_error(r).message, "authentication response was malformed: the body exceeds the size limit");
}

TEST_F(Login, ConnectionFailuresAreRetriedTwiceAfterTheDelay) {
    peer_->script(nlohmann::json::array({{{"action", "refuse"}}, {{"action", "refuse"}}}));
    const auto requests_before = metrics::counter_value("corvexa.auth.requests");
    const auto samples_before = metrics::histogram_count("corvexa.auth.latency_ms");
    log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    const auto r = login(Credentials("a@b.c", "pw"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));  // two waits of 50 ms
    EXPECT_EQ(peer_->logins(), 1);
    EXPECT_EQ(metrics::counter_value("corvexa.auth.requests"), requests_before + 1);
    EXPECT_EQ(metrics::histogram_count("corvexa.auth.latency_ms"), samples_before + 1);

    const auto warns = login_warnings(capture);
    ASSERT_EQ(warns.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(warns[i].message, "Auvrel auth request failed (transient), retrying");
        EXPECT_EQ(warns[i].field_text("attempt"), std::to_string(i + 1));
        EXPECT_EQ(warns[i].field_text("max"), "3");
        EXPECT_FALSE(warns[i].field_text("error").empty());
        EXPECT_NE(warns[i].find("delay_secs"), nullptr);
    }
}

TEST_F(Login, ThirdFailureEndsTheLoginWithItsKind) {
    auto o = options();
    o.limits.total = Duration::from_millis(1000);
    peer_->script(nlohmann::json::array({{{"action", "stall"}}, {{"action", "stall"}}, {{"action", "stall"}}}));
    const auto samples_before = metrics::histogram_count("corvexa.auth.latency_ms");
    log::Capture capture;
    const auto timed_out = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    EXPECT_EQ(auth_error(timed_out).kind, AuthErrorKind::Timeout);
    EXPECT_TRUE(auth_error(timed_out).message.starts_with("Auvrel API request failed: ")) << auth_error(timed_out).message;
    expect_three_attempts(capture);
    EXPECT_EQ(metrics::histogram_count("corvexa.auth.latency_ms"), samples_before);  // failures record nothing

    const test_support::RefusedPort closed;
    const auto refused = login(Credentials("a@b.c", "pw"), "https://127.0.0.1:" + std::to_string(closed.port()) + "/x");
    EXPECT_EQ(auth_error(refused).kind, AuthErrorKind::NetworkError);
    EXPECT_TRUE(auth_error(refused).message.starts_with("Auvrel API request failed: "));
}

TEST_F(Login, ABodyStillArrivingWhenTheTimeRunsOutIsATimeout) {
    auto o = options();
    // Time for the first attempt to reach the peer on a loaded machine; the trickled body
    // takes far longer.
    o.limits.total = Duration::from_millis(2000);
    const nlohmann::json slow = {{"status", 200}, {"trickle_ms", 100}};
    peer_->script(nlohmann::json::array({slow, slow, slow}));
    log::Capture capture;
    const auto r = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    EXPECT_EQ(auth_error(r).kind, AuthErrorKind::Timeout) << auth_error(r).message;
    EXPECT_TRUE(auth_error(r).message.starts_with("Auvrel API request failed: ")) << auth_error(r).message;
    expect_three_attempts(capture);  // retried like any other timeout
    EXPECT_GE(peer_->logins(), 1);  // and the first one was answered, slowly
}

TEST_F(Login, OtherFailuresEndTheFirstAttempt) {
    auto plain = AuvrelPeer::start(AuvrelPeer::Scheme::Http);
    ASSERT_NE(plain, nullptr);
    plain->script(nlohmann::json::array({{{"action", "drop"}}}));
    log::Capture capture;
    const auto dropped = login(Credentials("a@b.c", "pw"), plain->url());
    EXPECT_EQ(auth_error(dropped).kind, AuthErrorKind::ServerError);
    EXPECT_TRUE(auth_error(dropped).message.starts_with("Auvrel API request failed: "));
    EXPECT_EQ(plain->logins(), 1);

    for (const char* url : {"not a url", "ftp://127.0.0.1/x", "http://auth.example.com/identity/terminal/auth_user"}) {
        const auto r = login(Credentials("a@b.c", "pw"), url);
        EXPECT_EQ(auth_error(r).kind, AuthErrorKind::ServerError) << url;
        EXPECT_TRUE(auth_error(r).message.starts_with("Auvrel API request failed: ")) << url;
    }
    EXPECT_EQ(capture.count(log::Level::Warn, kTarget), 0u);

    // Plain http is fine on loopback.
    ASSERT_TRUE(login(Credentials("a@b.c", "pw"), plain->url()).has_value());
}

TEST_F(Login, TrustsTheSystemStoreAndOnlyTheGivenExtraAnchors) {
    auto o = options();
    o.extra_ca_pem.clear();
    const auto untrusted = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    EXPECT_EQ(auth_error(untrusted).kind, AuthErrorKind::NetworkError) << auth_error(untrusted).message;
    EXPECT_EQ(peer_->logins(), 0);

    // OpenSSL's own variable adds a trust file for the process.
    ::setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
    const auto by_variable = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(by_variable.has_value()) << by_variable.error().display();

    o.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    const auto bad = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
    EXPECT_EQ(auth_error(bad).kind, AuthErrorKind::NetworkError);
    EXPECT_TRUE(auth_error(bad).message.starts_with("failed to build TLS trust verifier: ")) << auth_error(bad).message;
}

// The system's trust file is read once, and again when it changes: a login trusts what the
// file holds at the time.
TEST_F(Login, TrustsWhatTheTrustFileHoldsWhenItChanges) {
    auto o = options();
    o.extra_ca_pem.clear();
    const std::string dir = test_support::make_temp_dir("trust_file_");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/bundle.pem";
    // A public root from the compiled-in set: it vouches for nothing the peer serves.
    const std::string_view roots = grpc::kBuiltinRootsPem;
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
    const std::string other(roots.substr(0, roots.find(kEnd) + kEnd.size()));
    ASSERT_NE(other.size(), peer_->ca_pem().size());  // each version has a size of its own
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    const struct {
        const std::string& bundle;
        bool trusted;
    } versions[] = {{peer_->ca_pem(), true}, {other, false}, {peer_->ca_pem(), true}};
    int n = 0;
    for (const auto& v : versions) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << v.bundle;
        const auto r = login(Credentials("a@b.c", "pw"), {}, MarketDataEnvironment::Prod, o);
        EXPECT_EQ(r.has_value(), v.trusted) << "version " << n << ": " << (r ? "" : r.error().display());
        ++n;
    }
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(peer_->logins(), 2);
    std::filesystem::remove_all(dir);
}

TEST_F(Login, ARefusedCertificateEndsTheFirstAttemptBeforeAnythingIsSent) {
    const struct {
        const char* leaf;
        const char* reason;  // OpenSSL's words for the verification failure
    } cases[] = {
        {"unknown-ca", "unable to get local issuer certificate"},
        {"wrong-name", "IP address mismatch"},
        {"expired", "certificate has expired"},
        {"not-yet-valid", "certificate is not yet valid"},
        {"self-signed", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        auto bad = AuvrelPeer::start(AuvrelPeer::Scheme::Https, c.leaf);
        ASSERT_NE(bad, nullptr) << c.leaf;
        log::Capture capture;
        auto o = options();
        o.extra_ca_pem = bad->ca_pem();
        const auto r = login(Credentials("a@b.c", "pw"), bad->url(), MarketDataEnvironment::Prod, o);
        EXPECT_EQ(auth_error(r).kind, AuthErrorKind::NetworkError) << c.leaf;
        EXPECT_EQ(auth_error(r).message,
                  std::string("Auvrel API request failed: the login server's certificate was refused: ") + c.reason)
            << c.leaf;
        EXPECT_EQ(capture.count(log::Level::Warn, kTarget), 0u) << c.leaf;  // not retried
        EXPECT_EQ(bad->connections(), 1) << c.leaf;
        EXPECT_EQ(bad->logins(), 0) << c.leaf;  // no credentials sent
    }
}

TEST_F(Login, CancelledLoginStopsAtOnce) {
    peer_->close_gate();
    auto task = start(authenticate_at(peer_->url(), kKey, Credentials("a@b.c", "pw"), MarketDataEnvironment::Prod,
                                      options()));
    ASSERT_TRUE(eventually([&] { return peer_->held() == 1; }));
    task.abort();
    const auto out = task.wait();
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_cancelled());
    // The connection is gone while the server still holds the request.
    EXPECT_TRUE(eventually([&] { return peer_->disconnects() == 1; }));
}

TEST_F(Login, NoLogEventOrErrorCarriesASecret) {
    const std::string password = "Pa55-word-secret";
    const std::string key = "api-key-secret-0123";
    const std::string bad_session = "0a4eb91d-1790-4897-800a-5f99264b90e";  // 35 characters
    log::Capture capture;

    const auto ok = login(Credentials("abcdef@example.com", password));
    ASSERT_TRUE(ok.has_value());
    peer_->script(nlohmann::json::array({{{"action", "refuse"}}, {{"status", 200}, {"json", {{"sessionId", bad_session}}}}}));
    const auto bad = login(Credentials::api_key(key));
    ASSERT_FALSE(bad.has_value());
    const auto userinfo = login(Credentials::api_key(key),
                                "https://user:url-pass@127.0.0.1:" + peer_->url().substr(peer_->url().rfind(':') + 1) +
                                    "?token=query-secret");
    ASSERT_TRUE(userinfo.has_value()) << userinfo.error().display();

    std::vector<std::string> secrets{password, key, bad_session, "url-pass", "query-secret"};
    const nlohmann::json state = peer_->state();  // the loop below reads into it
    for (const auto& s : state["sessions"]) secrets.push_back(s.get<std::string>());
    std::vector<std::string> labels, urls;
    const auto events = capture.events();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        std::string text = e.message;
        for (const auto& f : e.fields) text += " " + f.name + "=" + e.field_text(f.name);
        for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
        if (e.find("email_prefix")) labels.push_back(e.field_text("email_prefix"));
        if (e.find("url")) urls.push_back(e.field_text("url"));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"abc...@example.com", "<api-key>", "<api-key>"}));
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[2], "https://127.0.0.1:" + peer_->url().substr(peer_->url().rfind(':') + 1));
    const std::string display = bad.error().display();
    EXPECT_NE(display.find("redacted"), std::string::npos);
    for (const auto& s : secrets) EXPECT_EQ(display.find(s), std::string::npos) << display;
}

}  // namespace

namespace {

// A login server that floods each connection (core/tests/peers/flood_peer.cpp) once the
// request came, or before TLS with HelloRequests, with certs.py's leaf for 127.0.0.1.
class FloodedLogin : public util::testing::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        dir_ = test_support::make_temp_dir("flooded-login");
        ASSERT_TRUE(test_support::run_peer_script("certs.py", {dir_}));
        std::ifstream ca(dir_ + "/ca.pem");
        ca_pem_.assign(std::istreambuf_iterator<char>(ca), {});
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        RuntimeTest::TearDown();
    }

    std::string dir_, ca_pem_;
};

}  // namespace

TEST_F(FloodedLogin, EveryAttemptEndsAtItsLimit) {
    // The server never answers and never lets the client's socket go empty: records
    // without data, a head that grows a byte at a time, or, before TLS, handshake records
    // the client skips. Each attempt ends at its limit on the runtime's timers, so the
    // three take about three limits, where the flood would hold each for its 15 s.
    // A head that grows a byte at a time may instead reach the head's cap first, on a
    // machine where the client reads it faster than the limit runs out: an end by a bound
    // all the same.
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool may_reach_head_cap = false;
    } floods[] = {
        {"tickets, 800 a record", {"--flood", "tickets:800"}},
        {"tickets, one a record", {"--flood", "tickets:1"}},
        {"key updates", {"--flood", "key-updates"}},
        {"a head a byte at a time",
         // "HTTP/1.1 200 OK\r\nX-Pad: ", then "a" for ever
         {"--flood", "dribble", "--prefix", "485454502f312e3120323030204f4b0d0a582d5061643a20", "--filler", "61"},
         true},
        {"HelloRequest records", {"--flood", "hello"}},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        auto args = f.args;
        args.insert(args.end(), {"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
        auto server = test_support::PeerProcess::start_program(CORVEXA_FLOOD_PEER, args);
        ASSERT_NE(server, nullptr);
        LoginOptions o;
        o.extra_ca_pem = ca_pem_;
        o.limits.total = Duration::from_millis(1000);
        o.limits.connect = Duration::from_millis(1000);
        o.limits.retry_delay = Duration::from_millis(50);
        const auto began = std::chrono::steady_clock::now();
        const auto r = run(authenticate_at(fmt::format("https://127.0.0.1:{}/v1/login", server->port()), kKey,
                                           Credentials("a@b.c", "pw"), MarketDataEnvironment::Prod, o));
        const auto took = std::chrono::steady_clock::now() - began;
        const auto& error = auth_error(r);
        const bool capped = f.may_reach_head_cap && error.kind == AuthErrorKind::ServerError &&
                            error.message.find("response head exceeds") != std::string::npos;
        if (!capped) {
            EXPECT_EQ(error.kind, AuthErrorKind::Timeout) << error.message;
            EXPECT_GE(took, std::chrono::milliseconds(2900));
        }
        EXPECT_LT(took, std::chrono::seconds(8));
    }
}
