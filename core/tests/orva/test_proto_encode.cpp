// Byte-exact request encodings: QueryInfo, ContractSpec, the queries and the envelope.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvexa/gen/queries.hpp"
#include "corvexa/orva/proto/messages.hpp"

using namespace corvexa::orva;
using namespace corvexa::orva::proto;

namespace {

std::string as_text(const wire::Buffer& b) { return {b.begin(), b.end()}; }

template <class M>
std::string body(const M& m) {
    wire::Buffer out;
    m.encode_raw(out);
    EXPECT_EQ(out.size(), m.encoded_len());
    return as_text(out);
}

template <class Q>
std::string envelope(std::optional<QueryInfo> info, std::optional<Q> params) {
    RequestEnvelope<Q> env{std::move(info), std::move(params)};
    wire::Buffer out;
    EXPECT_TRUE(env.encode(out));
    EXPECT_EQ(out.size(), env.encoded_len());
    return as_text(out);
}

// A string literal with embedded NULs kept.
template <std::size_t N>
std::string B(const char (&s)[N]) { return std::string(s, N - 1); }

ContractSpec contract(std::string symbol, std::string exp, std::optional<std::string> strike,
                      std::optional<std::string> right) {
    return ContractSpec{std::move(symbol), std::move(exp), std::move(strike), std::move(right)};
}

QueryInfo query_info(std::string uuid, std::string client_type) {
    QueryInfo qi;
    qi.auth_token = AuthToken{std::move(uuid)};
    qi.client_properties = {{"client", "terminal"}};
    qi.client_type = std::move(client_type);
    qi.client_version = "0.5.0";
    return qi;
}

}  // namespace

TEST(QueryInfoEncoding, WritesPresentFieldsInOrder) {
    const std::string uuid = "0f6c2f5e-3a1b-4c2d-9e8f-0123456789ab";
    EXPECT_EQ(body(query_info(uuid, "python")),
              B("\x0A\x26\x0A\x24") + uuid + B("\x12\x12\x0A\x06") + "client" + B("\x12\x08") + "terminal" +
                  B("\x1A\x06") + "python" + B("\x2A\x05") + "0.5.0");
}

TEST(QueryInfoEncoding, EmptyStringsAreOmittedButPresentTokenIsKept) {
    QueryInfo qi;
    qi.auth_token = AuthToken{};
    qi.client_version = "0.5.0";
    EXPECT_EQ(body(qi), B("\x0A\x00\x2A\x05") + "0.5.0");

    qi.auth_token.reset();
    qi.client_version.clear();
    EXPECT_EQ(body(qi), "");

    // Inside a map entry an empty key or value is omitted, and the entry length counts
    // only what is written.
    qi.client_properties = {{"", "v"}};
    EXPECT_EQ(body(qi), B("\x12\x03\x12\x01v"));
    qi.client_properties = {{"k", ""}};
    EXPECT_EQ(body(qi), B("\x12\x03\x0A\x01k"));
}

TEST(ContractSpecEncoding, OptionalTextsAreWrittenWhenPresent) {
    EXPECT_EQ(body(contract("", "20240119", std::nullopt, "")), B("\x12\x08") + "20240119" + B("\x22\x00"));
    EXPECT_EQ(body(contract("SPY", "", "", std::nullopt)), B("\x0A\x03SPY\x1A\x00"));
    EXPECT_EQ(body(ContractSpec{}), "");
}

TEST(QueryEncoding, OptionHistoryQuoteWorkedExample) {
    OptionHistoryQuoteRequestQuery q;
    q.contract_spec = contract("SPY", "20240119", "*", "both");
    q.date = "20240102";
    q.interval = "1s";
    q.start_time = "09:30:00";
    q.end_time = "16:00:00";
    const std::string want = B("\x12\x3C") +                                                  //
                             B("\x0A\x18") + B("\x0A\x03SPY\x12\x08") + "20240119" + B("\x1A\x01*\x22\x04") +
                             "both" + B("\x12\x08") + "20240102" + B("\x22\x02") + "1s" + B("\x2A\x08") +
                             "09:30:00" + B("\x32\x08") + "16:00:00";
    ASSERT_EQ(want.size(), 62u);
    const std::string env = envelope<OptionHistoryQuoteRequestQuery>(std::nullopt, q);
    EXPECT_EQ(env, want);
}

TEST(QueryEncoding, FieldKindsAndLabels) {
    struct Case {
        const char* what;
        std::function<std::string()> encode;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"empty optional start_time written, empty plain end_time omitted",
         [] {
             OptionHistoryQuoteRequestQuery q;
             q.start_time = "";
             return body(q);
         },
         B("\x2A\x00")},
        {"both optional times written when empty",
         [] {
             OptionHistoryTradeRequestQuery q;
             q.start_time = "";
             q.end_time = "";
             return body(q);
         },
         B("\x22\x00\x2A\x00")},
        {"negative max_dte takes ten bytes; strike_range 0 is written",
         [] {
             OptionHistoryQuoteRequestQuery q;
             q.max_dte = -1;
             q.strike_range = 0;
             return body(q);
         },
         B("\x38\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x40\x00")},
        {"largest int32 takes five bytes",
         [] {
             OptionListContractsRequestQuery q;
             q.max_dte = 2147483647;
             return body(q);
         },
         B("\x20\xFF\xFF\xFF\xFF\x07")},
        {"annual_dividend 0.0 is eight zero bytes",
         [] {
             OptionHistoryGreeksAllRequestQuery q;
             q.annual_dividend = 0.0;
             return body(q);
         },
         B("\x39\x00\x00\x00\x00\x00\x00\x00\x00")},
        {"doubles are little-endian",
         [] {
             OptionSnapshotGreeksAllRequestQuery q;
             q.stock_price = 1.5;
             return body(q);
         },
         B("\x31\x00\x00\x00\x00\x00\x00\xF8\x3F")},
        {"exclusive default in option trade-quote",
         [] {
             OptionHistoryTradeQuoteRequestQuery q;
             q.exclusive = true;
             return body(q);
         },
         B("\x30\x01")},
        {"exclusive default in stock trade-quote",
         [] {
             StockHistoryTradeQuoteRequestQuery q;
             q.exclusive = true;
             return body(q);
         },
         B("\x28\x01")},
        {"underlyer_use_nbbo false is written",
         [] {
             OptionHistoryGreeksEodRequestQuery q;
             q.underlyer_use_nbbo = false;
             return body(q);
         },
         B("\x48\x00")},
        {"use_market_value false is written",
         [] {
             OptionSnapshotGreeksAllRequestQuery q;
             q.use_market_value = false;
             return body(q);
         },
         B("\x58\x00")},
        {"snapshot symbols in caller order",
         [] {
             StockSnapshotQuoteRequestQuery q;
             q.symbol = {"MSFT", "AAPL"};
             return body(q);
         },
         B("\x0A\x04MSFT\x0A\x04") + "AAPL"},
        {"list-dates carries its contract under field 2",
         [] {
             OptionListDatesRequestQuery q;
             q.request_type = "trade";
             q.contract_spec = contract("SPY", "20240119", "*", "call");
             return body(q);
         },
         B("\x0A\x05trade\x12\x18\x0A\x03SPY\x12\x08") + "20240119" + B("\x1A\x01*\x22\x04") + "call"},
        {"index price puts date before symbol",
         [] {
             IndexHistoryPriceRequestQuery q;
             q.date = "20240102";
             q.symbol = "SPX";
             q.end_time = "";
             return body(q);
         },
         B("\x0A\x08") + "20240102" + B("\x12\x03SPX")},
        {"list-contracts without symbols writes no field 2",
         [] {
             OptionListContractsRequestQuery q;
             q.request_type = "quote";
             q.date = "20240102";
             return body(q);
         },
         B("\x0A\x05quote\x1A\x08") + "20240102"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.what;
}

TEST(EnvelopeEncoding, EmptyQueriesStillCarryFieldTwo) {
    const QueryInfo qi = query_info("u", "");
    const std::string info = B("\x0A") + static_cast<char>(body(qi).size()) + body(qi);

    EXPECT_EQ(envelope<StockListSymbolsRequestQuery>(qi, StockListSymbolsRequestQuery{}), info + B("\x12\x00"));
    EXPECT_EQ(envelope<CalendarYearRequestQuery>(qi, CalendarYearRequestQuery{}), info + B("\x12\x00"));
    EXPECT_EQ(envelope<IndexSnapshotOhlcRequestQuery>(qi, IndexSnapshotOhlcRequestQuery{{}, std::nullopt}),
              info + B("\x12\x00"));
    EXPECT_EQ(envelope<CalendarOnDateRequestQuery>(qi, CalendarOnDateRequestQuery{"20240102"}),
              info + B("\x12\x0A\x0A\x08") + "20240102");

    EXPECT_EQ(envelope<CalendarYearRequestQuery>(std::nullopt, CalendarYearRequestQuery{"2024"}),
              B("\x12\x06\x0A\x04") + "2024");
    EXPECT_EQ(envelope<CalendarYearRequestQuery>(qi, std::nullopt), info);
}

namespace {

// Gives every field of a query a value, so that every field kind contributes.
struct FillAll {
    void operator()(std::string_view, int, std::string& s) const { s = "text"; }
    void operator()(std::string_view, int, std::optional<std::string>& s) const { s = ""; }
    void operator()(std::string_view, int, std::vector<std::string>& v) const { v = {"A", "BB"}; }
    void operator()(std::string_view, int, std::optional<std::int32_t>& v) const { v = -7; }
    void operator()(std::string_view, int, std::optional<double>& v) const { v = 0.25; }
    void operator()(std::string_view, int, std::optional<bool>& v) const { v = false; }
    void operator()(std::string_view, int, std::optional<ContractSpec>& c) const {
        c = contract("SPXW", "20240119", "*", "both");
    }
};

template <class Env>
void check_envelope(std::string_view name, const QueryInfo& qi) {
    using Query = typename decltype(Env::params)::value_type;
    SCOPED_TRACE(std::string(name));
    const std::size_t info_len = qi.encoded_len();
    ASSERT_GE(info_len, 128u);

    for (bool filled : {false, true}) {
        Env env;
        env.query_info = qi;
        env.params.emplace();
        if (filled) Query::for_each_field(*env.params, FillAll{});
        const std::size_t params_len = env.params->encoded_len();

        wire::Buffer out{0xEE};  // the envelope appends to what the buffer already holds
        ASSERT_TRUE(env.encode(out));
        ASSERT_EQ(out.size() - 1, env.encoded_len());
        // QueryInfo body of 128+ bytes: a two-byte length.
        EXPECT_EQ(out[1], 0x0A);
        EXPECT_EQ(out[2], static_cast<std::uint8_t>(info_len | 0x80));
        EXPECT_EQ(out[3], static_cast<std::uint8_t>(info_len >> 7));
        const std::size_t at = 4 + info_len;
        EXPECT_EQ(out[at], 0x12);
        EXPECT_EQ(out.size(), at + 1 + wire::varint_size(params_len) + params_len);
        if (!filled) {
            EXPECT_EQ(params_len, 0u);
        }
    }
}

}  // namespace

TEST(EnvelopeEncoding, EncodedLengthMatchesBytesForEveryRequest) {
    const QueryInfo qi = query_info("0f6c2f5e-3a1b-4c2d-9e8f-0123456789ab", std::string(70, 'c'));
#define CHECK_ENDPOINT(snake, Camel) check_envelope<Camel##Request>(#snake, qi);
    CORVEXA_FOR_EACH_ENDPOINT(CHECK_ENDPOINT)
#undef CHECK_ENDPOINT
    EXPECT_EQ(kEndpoints.size(), 60u);
    EXPECT_EQ(kEndpoints.front().path, "/VaroVivarodiz.BetaQuenlark/GetStockAtTimeQuote");
}
