#include <gtest/gtest.h>

#include "corvexa/kesta/protocol/contract.hpp"
#include "corvexa/kesta/protocol/subscription.hpp"

using namespace corvexa;
using namespace corvexa::kesta::protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

// "field: message" of a configuration error, or "ok".
std::string config_text(const Result<Contract>& r) {
    if (r) return "ok";
    const auto* c = r.error().get_if<Error::Config>();
    if (!c) return "not a config error: " + r.error().display();
    const auto* iv = std::get_if<ConfigErrorKind::InvalidValue>(&c->kind.v);
    return iv ? iv->field + ": " + iv->message : c->message;
}

constexpr std::string_view kNotGregorian =
    "not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid month, day-of-month including 4/100/400 leap "
    "rule)";

}  // namespace

TEST(Contract, OptionBuildsFromTexts) {
    auto c = Contract::option("SPY", "2024-02-29", "450.5", "call");
    ASSERT_TRUE(c) << config_text(c);
    EXPECT_EQ(c->root(), "SPY");
    EXPECT_EQ(c->sec_type, kvbe::SecType::Option);
    EXPECT_EQ(c->expiration, 20240229);
    EXPECT_EQ(c->is_call, true);
    EXPECT_EQ(c->strike_thousandths, 450500);
    EXPECT_EQ(c->display(), "SPY OPTION 20240229 C 450.5");

    auto put = Contract::option("SPY", "20250117", "450", "p");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->is_call, false);
    EXPECT_EQ(put->display(), "SPY OPTION 20250117 P 450");

    for (const char* right : {"C", "c", "CALL", "call", "Call"}) {
        auto r = Contract::option("SPY", "20250117", "1", right);
        ASSERT_TRUE(r) << right;
        EXPECT_EQ(r->is_call, true) << right;
    }
}

TEST(Contract, OptionChecksInOrderWithFieldAndMessage) {
    struct Case { const char* exp; const char* strike; const char* right; std::string text; };
    const std::string exp = "contract.expiration: invalid expiration date ";
    const std::string strike = "contract.strike_thousandths: ";
    const Case cases[] = {
        {"2023-02-29", "1", "C", exp + "\"2023-02-29\": " + std::string(kNotGregorian)},
        {"19000229", "1", "C", exp + "\"19000229\": " + std::string(kNotGregorian)},
        {"20000229", "1", "C", "ok"},
        {"2025-01", "1", "C", exp + "\"2025-01\": " + std::string(kNotGregorian)},
        {"+20250117", "1", "C", "ok"},
        {"2025/01/17", "1", "C", exp + "\"2025/01/17\": invalid digit found in string"},
        {"", "1", "C", exp + "\"\": cannot parse integer from empty string"},
        {"99999999999", "1", "C", exp + "\"99999999999\": number too large to fit in target type"},
        // The right is checked before the strike.
        {"20250117", "bad", "*",
         "right: option right '*' resolves to 'both' but this endpoint requires a single side (call or put)"},
        {"20250117", "1", "both",
         "right: option right 'both' resolves to 'both' but this endpoint requires a single side (call or put)"},
        {"20250117", "1", "x",
         "right: invalid option right: 'x' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
         "case-insensitive)"},
        {"20250117", "0.0004", "C", strike + "strike 0.0004 must be positive"},
        {"20250117", "0.0005", "C", "ok"},
        {"20250117", "-1", "C", strike + "strike -1 must be positive"},
        {"20250117", "3000000", "C", strike + "strike 3000000 out of i32 range after *1000 scaling"},
        {"20250117", "inf", "C", strike + "strike inf out of i32 range after *1000 scaling"},
        {"20250117", "1e400", "C", strike + "strike inf out of i32 range after *1000 scaling"},
        {"20250117", "1e-400", "C", strike + "strike 0 must be positive"},
        {"20250117", "+-1", "C", strike + "invalid strike price \"+-1\": invalid float literal"},
        {"20250117", "+450.5", "C", "ok"},
        {"20250117", "abc", "C", strike + "invalid strike price \"abc\": invalid float literal"},
        {"20250117", "", "C", strike + "invalid strike price \"\": cannot parse float from empty string"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config_text(Contract::option("SPY", c.exp, c.strike, c.right)), c.text) << c.exp << " " << c.strike;

    EXPECT_EQ(Contract::option("SPY", "20250117", "0.0005", "C")->strike_thousandths, 1);
    EXPECT_EQ(Contract::option("SPY", "20250117", "2147483.647", "C")->strike_thousandths, 2147483647);
}

TEST(Contract, DisplayOfEveryType) {
    EXPECT_EQ(Contract::stock("SPY").display(), "SPY STOCK");
    EXPECT_EQ(Contract::index("SPX").display(), "SPX INDEX");
    EXPECT_EQ(Contract::plain("SOFR", kvbe::SecType::Rate).display(), "SOFR RATE");
    EXPECT_EQ(Contract::plain("__pending:42", kvbe::SecType::Unknown).display(), "__pending:42 UNKNOWN");
    Contract bare = Contract::plain("X", kvbe::SecType::Option);
    EXPECT_EQ(bare.display(), "X OPTION 0 P 0");
}

TEST(Contract, CopiesShareTheRoot) {
    const Contract a = Contract::stock("AAPL");
    const Contract b = a;
    EXPECT_EQ(a.symbol.get(), b.symbol.get());
    const auto sub = quote(a);
    EXPECT_EQ(sub.contract.symbol.get(), a.symbol.get());
    EXPECT_EQ(sub.kind, SubscriptionKind::Quote);
    EXPECT_EQ(market_value(a).kind, SubscriptionKind::MarketValue);
}

TEST(Contract, RecordRoundTrips) {
    std::vector<Contract> contracts;
    for (std::size_t len = 1; len <= 16; ++len) {
        const std::string root(len, static_cast<char>('A' + len));
        contracts.push_back(Contract::stock(root));
        contracts.push_back(Contract::index(root));
        contracts.push_back(Contract::plain(root, kvbe::SecType::Rate));
        contracts.push_back(*Contract::option(root, "20251219", "0.001", "P"));
        contracts.push_back(*Contract::option(root, "21001231", "2147483.647", "C"));
    }
    contracts.push_back(Contract::stock("\xc3\xa9t\xc3\xa9"));  // UTF-8 root
    for (const Contract& c : contracts) {
        Bytes bytes = c.encode_unchecked();
        ASSERT_EQ(bytes.size(), c.encoded_size());
        ASSERT_EQ(bytes[0], bytes.size());
        bytes.push_back(0xFF);  // bytes past the record are not looked at
        auto back = Contract::from_bytes(bytes);
        ASSERT_TRUE(back) << c.display();
        EXPECT_EQ(back->first, c);
        EXPECT_EQ(back->second, bytes.size() - 1);
    }
    EXPECT_EQ(Contract::stock("SPY").encode_unchecked(), (Bytes{6, 3, 'S', 'P', 'Y', 0}));
    EXPECT_EQ(Contract::option("SPY", "20250117", "450.5", "C")->encode_unchecked(),
              (Bytes{15, 3, 'S', 'P', 'Y', 1, 0x01, 0x34, 0xFE, 0x05, 1, 0x00, 0x06, 0xDF, 0xC4}));
}

TEST(Contract, NonZeroRightByteIsACall) {
    const Bytes rec{13, 1, 'Q', 1, 0x01, 0x34, 0xFE, 0x05, 7, 0, 0, 0, 5};
    auto c = Contract::from_bytes(rec);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first.is_call, true);
    EXPECT_EQ(c->first.strike_thousandths, 5);
}

TEST(Contract, MalformedRecords) {
    using K = ContractParseError::Kind;
    struct Case { Bytes bytes; ContractParseError error; std::string text; };
    Bytes long_root(10, 'A');
    long_root[0] = 10;
    long_root[1] = 200;
    const Case cases[] = {
        {{}, {K::TooShort}, "contract data too short"},
        {{9, 3, 'S', 'P', 'Y', 0}, {K::TooShort}, "contract data too short"},
        {{2, 0}, {K::InvalidTotalSize, 2}, "invalid contract total_size: 2"},
        {long_root, {K::InvalidTotalSize, 10}, "invalid contract total_size: 10"},
        {{5, 2, 0xC3, 0x28, 0}, {K::InvalidUtf8}, "contract root is not valid UTF-8"},
        {{6, 3, 'S', 'P', 'Y', 4}, {K::UnknownSecType, 4}, "unknown sec_type code: 4"},
        {{6, 3, 'S', 'P', 'Y', 1}, {K::InvalidTotalSize, 6}, "invalid contract total_size: 6"},  // option of R + 3
        {{7, 3, 'S', 'P', 'Y', 0, 0}, {K::InvalidTotalSize, 7}, "invalid contract total_size: 7"},
    };
    for (const Case& c : cases) {
        auto r = Contract::from_bytes(c.bytes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(Subscription, KindsAndCodes) {
    using enum SubscriptionKind;
    using M = kvbe::StreamMsgType;
    struct Case { SubscriptionKind kind; M sub, unsub; std::string_view name; };
    const Case cases[] = {
        {Quote, M::Quote, M::RemoveQuote, "Quote"},
        {Trade, M::Trade, M::RemoveTrade, "Trade"},
        {OpenInterest, M::OpenInterest, M::RemoveOpenInterest, "OpenInterest"},
        {MarketValue, M::MarketValue, M::RemoveMarketValue, "MarketValue"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subscribe_code(c.kind), c.sub);
        EXPECT_EQ(unsubscribe_code(c.kind), c.unsub);
        EXPECT_EQ(debug_name(c.kind), c.name);
    }
    EXPECT_EQ(per_contract_kind(FullSubscriptionKind::Trades), Trade);
    EXPECT_EQ(per_contract_kind(FullSubscriptionKind::OpenInterest), OpenInterest);
    EXPECT_EQ(debug_name(FullSubscriptionKind::Trades), "Trades");
}
