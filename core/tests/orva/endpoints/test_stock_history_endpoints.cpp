// The stock history and end-of-day endpoints on the generic engine: their queries byte for
// byte as the service reads them, the streaming twins' requests, and the end-of-day
// endpoints' shared query.
#include <string>
#include <vector>

#include "corvexa/gen/endpoint_builders.hpp"
#include "grpc/call_state.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

namespace ep = endpoints;

class StockHistoryTest : public ClientTest {
protected:
    // Every request the peer received, decoded.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const Json& r : grpc_->requests())
            out.push_back(grpc::detail::base64_decode(r["body_b64"].get<std::string>()).value_or("?"));
        return out;
    }
};

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The query of a request whose query field comes last and is shorter than 128 bytes.
std::string query_of(const std::string& body, std::size_t size) {
    EXPECT_GE(body.size(), size + 2);
    EXPECT_EQ(body.substr(body.size() - size - 2, 2), (std::string{'\x12', static_cast<char>(size)}));
    return body.substr(body.size() - size);
}

// An OHLC bar query for one date and a trade query for a range, byte for byte: the time
// window and venue are always written, the dates lose their dashes.
TEST_F(StockHistoryTest, OhlcAndTradeQueriesAreByteExact) {
    config::DirectConfig c = config();
    c.market_data.bulk_fetch = config::BulkFetchPolicy::Off;  // one request for the whole range
    auto& client = connect(std::move(c));
    grpc_->scenario(Json{{"*", {script({}), script({})}}});
    ASSERT_TRUE(run(ep::stock_history_ohlc(client, "AAPL").date("2024-01-05").list(unstopped())));
    ASSERT_TRUE(run(ep::stock_history_trade(client, "AAPL").start_date("2024-01-02").end_date("2024-01-31").list(unstopped())));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(hex(query_of(sent[0], 45)),
              "0a 04 41 41 50 4c 12 08 32 30 32 34 30 31 30 35 1a 02 31 73 22 08 30 39 3a 33 30 3a 30 30 2a 08 31 "
              "36 3a 30 30 3a 30 30 32 03 6e 71 62");
    EXPECT_EQ(hex(query_of(sent[1], 51)),
              "0a 04 41 41 50 4c 1a 08 30 39 3a 33 30 3a 30 30 22 08 31 36 3a 30 30 3a 30 30 2a 03 6e 71 62 32 08 32 "
              "30 32 34 30 31 30 32 3a 08 32 30 32 34 30 31 33 31");
}

// The `_stream` constructors start from the same values and send the same request as the
// plain builders, in either consuming form.
TEST_F(StockHistoryTest, StreamTwinsSendThePlainBuildersRequests) {
    auto& client = connect(config());
    grpc_->scenario(Json{{"*", {script({}), script({}), script({}), script({})}}});
    StreamHandler<kvbe::QuoteTick> quotes = [](Ticks<kvbe::QuoteTick>) { return Flow::Continue; };
    StreamHandler<kvbe::TradeTick> trades = [](Ticks<kvbe::TradeTick>) { return Flow::Continue; };
    ASSERT_TRUE(run(ep::stock_history_quote(client, "MSFT").date("20240105").interval("1m").list(unstopped())));
    ASSERT_TRUE(run(ep::stock_history_quote_stream(client, "MSFT").date("20240105").interval("1m").stream(quotes, unstopped())));
    ASSERT_TRUE(run(ep::stock_history_trade(client, "MSFT").venue("utp_cta").list(unstopped())));
    ASSERT_TRUE(run(ep::stock_history_trade_stream(client, "MSFT").venue("utp_cta").stream(trades, unstopped())));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[2], sent[3]);
    EXPECT_NE(sent[2].find("utp_cta"), std::string::npos);
}

// Stock and index end-of-day pulls with the same arguments send identical messages on
// their own paths; a leap day is accepted in both date forms and sent as eight digits.
TEST_F(StockHistoryTest, StockAndIndexEndOfDaySendTheSameQuery) {
    auto& client = connect(config());
    grpc_->scenario(Json{{"*", {script({}), script({})}}});
    ASSERT_TRUE(run(ep::stock_history_eod(client, "SPX", "2024-02-29", "20240301").list(unstopped())));
    ASSERT_TRUE(run(ep::index_history_eod(client, "SPX", "20240229", "2024-03-01").list(unstopped())));
    const auto requests = grpc_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/VaroVivarodiz.BetaQuenlark/GetStockHistoryEod");
    EXPECT_EQ(requests[1]["path"], "/VaroVivarodiz.BetaQuenlark/GetIndexHistoryEod");
    const auto sent = bodies();
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(hex(query_of(sent[0], 25)),
              "0a 03 53 50 58 12 08 32 30 32 34 30 32 32 39 1a 08 32 30 32 34 30 33 30 31");
}

}  // namespace
}  // namespace corvexa::orva::testing
