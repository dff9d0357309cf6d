#include <gtest/gtest.h>

#include "corvexa/kesta/protocol/wire.hpp"

using namespace corvexa;
using namespace corvexa::kesta::protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

template <class T>
std::string config_text(const Result<T>& r) {
    if (r) return "ok";
    const auto* c = r.error().template get_if<Error::Config>();
    if (!c) return "not a config error: " + r.error().display();
    if (const auto* iv = std::get_if<ConfigErrorKind::InvalidValue>(&c->kind.v)) return iv->field + ": " + iv->message;
    if (const auto* m = std::get_if<ConfigErrorKind::MissingField>(&c->kind.v)) return "missing " + m->field;
    return c->message;
}

Bytes as_bytes(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(LoginPayload, EmailAndPasswordForm) {
    auto p = build_login_payload(auth::Credentials("  Me@Example.com ", "pw"));
    ASSERT_TRUE(p) << config_text(p);
    Bytes want{0, 0, 14};
    for (std::string_view part : {"me@example.com", "pw"}) want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(as_bytes(*p), want);
}

TEST(LoginPayload, ApiKeyForm) {
    auto p = build_login_payload(auth::Credentials::api_key("KEY123"));
    ASSERT_TRUE(p) << config_text(p);
    Bytes want{3, 13};
    auto id = text_bytes("corvexa/0.5.0");
    want.insert(want.end(), id.begin(), id.end());
    for (std::uint8_t b : {2, 0, 0}) want.push_back(b);
    for (char c : std::string_view("KEY123")) want.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(as_bytes(*p), want);

    auto with_user = build_login_payload(auth::Credentials::api_key_with_email("K", "a@b.c"));
    ASSERT_TRUE(with_user);
    const Bytes tail(with_user->begin() + 15, with_user->end());
    EXPECT_EQ(tail, (Bytes{2, 0, 5, 'a', '@', 'b', '.', 'c', 'K'}));
}

TEST(LoginPayload, LimitsAndTheirOrder) {
    const std::string e127(127, 'u'), e128(128, 'u');
    struct Case { std::string user, secret; std::string text; };
    const std::string frame =
        "auth.credentials: credentials payload is {} bytes, exceeding the KESTA 255-byte frame limit (username {} "
        "bytes + password {} bytes + 3-byte header); shorten the email or password";
    auto fill = [](std::string f, std::initializer_list<std::size_t> v) {
        for (std::size_t x : v) f.replace(f.find("{}"), 2, std::to_string(x));
        return f;
    };
    const Case cases[] = {
        {e127, "p", "ok"},
        {e128, "p",
         "auth.credentials: username is 128 bytes; the KESTA credentials length field is a single byte and can only "
         "represent 0..=127 bytes; shorten the email"},
        {std::string(100, 'u'), std::string(152, 'p'), "ok"},  // payload 255
        {std::string(100, 'u'), std::string(153, 'p'), fill(frame, {256, 100, 153})},
        {e128, std::string(200, 'p'), fill(frame, {331, 128, 200})},  // frame limit reported first
    };
    for (const Case& c : cases) {
        auto r = build_credentials_payload(c.user, c.secret);
        EXPECT_EQ(config_text(r), c.text);
        if (r) {
            EXPECT_EQ(r->size(), c.user.size() + c.secret.size() + 3);
        } else {
            EXPECT_EQ(r.error().display().find("ppp"), std::string::npos);  // never the secret
        }
    }

    // API-key form: the user length is checked first, then the frame limit.
    const std::size_t room = 255 - 5 - 13;  // user + key
    EXPECT_EQ(config_text(build_login_payload(auth::Credentials::api_key_with_email(std::string(room, 'k'), " "))),
              "ok");
    EXPECT_EQ(config_text(build_login_payload(auth::Credentials::api_key(std::string(room + 1, 'k')))),
              "auth.credentials: API-key credentials payload is 256 bytes, exceeding the KESTA 255-byte frame limit "
              "(build id 13 bytes + user 0 bytes + key 238 bytes + 5-byte header); shorten the API key");
    EXPECT_EQ(config_text(build_login_payload(auth::Credentials::api_key_with_email(std::string(300, 'k'), e128))),
              "auth.credentials: user field is 128 bytes; the KESTA credentials length field can only represent "
              "0..=127 bytes; shorten the email");
}

TEST(RequestPayloads, SubscribeFullPingStop) {
    auto p = build_subscribe_payload(0x01020304, kesta::protocol::Contract::stock("SPY"));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Bytes{1, 2, 3, 4, 6, 3, 'S', 'P', 'Y', 0}));
    auto neg = build_subscribe_payload(-2, kesta::protocol::Contract::index("SPX"));
    ASSERT_TRUE(neg);
    EXPECT_EQ(*neg, (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 6, 3, 'S', 'P', 'X', 2}));

    EXPECT_EQ(build_full_stream_payload(7, kvbe::SecType::Option), (Bytes{0, 0, 0, 7, 1}));
    EXPECT_EQ(build_ping_payload(), Bytes{0});
    EXPECT_EQ(build_stop_payload(), Bytes{0});
}

TEST(RequestPayloads, RootLengthCountsBytes) {
    struct Case { std::string root; std::string text; };
    const Case cases[] = {
        {std::string(16, 'A'), "ok"},
        {std::string(17, 'A'),
         "contract.symbol: contract symbol too long: 17 bytes (wire format caps the encoded root at 16 bytes)"},
        {"", "missing contract.symbol"},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",  // six 3-byte characters
         "contract.symbol: contract symbol too long: 18 bytes (wire format caps the encoded root at 16 bytes)"},
    };
    for (const Case& c : cases) {
        auto r = build_subscribe_payload(1, kesta::protocol::Contract::stock(c.root));
        EXPECT_EQ(config_text(r), c.text);
        if (r) {
            EXPECT_EQ(r->size(), 4 + 3 + c.root.size());
        }
    }
}

TEST(ContractMessage, ParsesAndRefusesMalformed) {
    Bytes ok{0, 0, 0, 42};
    const auto rec = kesta::protocol::Contract::option("SPY", "20250117", "450.5", "C")->encode_unchecked();
    ok.insert(ok.end(), rec.begin(), rec.end());
    auto r = parse_contract_message(ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 42);
    EXPECT_EQ(r->second.display(), "SPY OPTION 20250117 C 450.5");

    Bytes trailing = ok;
    trailing.push_back(0);
    trailing.push_back(0);
    struct Case { Bytes payload; std::string text; };
    const Case cases[] = {
        {{0, 0, 0, 1}, "CONTRACT payload too short: 4 bytes"},
        {trailing, "CONTRACT frame has 2 trailing byte(s) after the contract record"},
        {{0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 9}, "failed to parse contract: unknown sec_type code: 9"},
        {{0, 0, 0, 1, 9, 3, 'S'}, "failed to parse contract: contract data too short"},
    };
    for (const Case& c : cases) {
        auto bad = parse_contract_message(c.payload);
        ASSERT_FALSE(bad);
        const auto* s = bad.error().get_if<Error::Stream>();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, StreamErrorKind::ProtocolError);
        EXPECT_EQ(s->message, c.text);
    }
}
