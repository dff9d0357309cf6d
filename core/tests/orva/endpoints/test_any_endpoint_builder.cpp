// The builder chosen by constructor name at run time: the same requests as the typed
// builders, and a refusal (never undefined behaviour) for a wrong row type or an unknown
// constructor.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexa/gen/endpoint_builders.hpp"
#include "corvexa/observability/log.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

using endpoints::AnyEndpointBuilder;

class AnyEndpointBuilderTest : public ClientTest {
protected:
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const Json& r : grpc_->requests()) out.push_back(r["body_b64"].get<std::string>());
        return out;
    }

    // One empty answer for every call of `method`.
    void answer_empty(std::string_view method) { grpc_->scenario(Json{{std::string(method), {script({})}}}); }
};

TEST_F(AnyEndpointBuilderTest, FilledByNameSendsWhatTheTypedBuilderSends) {
    MarketDataClient& client = connect(config());
    answer_empty("GetOptionHistoryQuote");

    auto typed = run(endpoints::option_history_quote(client, "SPY", "2024-03-15")
                         .strike("150")
                         .right("c")
                         .date("2024-01-02")
                         .interval("1m")
                         .max_dte(30)
                         .list(unstopped()));
    ASSERT_TRUE(typed) << typed.error().display();

    const std::array<std::string_view, 2> required{"SPY", "2024-03-15"};
    AnyEndpointBuilder by_name(client, "option_history_quote", required);
    by_name.set_text("strike", "150").set_text("right", "c").set_text("date", "2024-01-02");
    by_name.set_text("interval", "1m").set_int32("max_dte", 30);
    by_name.set_text("no_such_parameter", "ignored").set_flag("exclusive", true);  // not in this query
    AnyEndpointBuilder copy = by_name;
    copy.set_text("strike", "999");  // a copy is a value of its own
    auto erased = run(std::move(by_name).list<kvbe::QuoteTick>(unstopped()));
    ASSERT_TRUE(erased) << erased.error().display();

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_TRUE(all_released());
}

// A symbol list travels as given (no splitting, trimming or de-duplication), one entry
// each, whichever builder carries it; the snapshot runs on one stream under one permit.
TEST_F(AnyEndpointBuilderTest, SymbolListsFillTheRepeatedSymbolField) {
    MarketDataClient& client = connect(config());
    answer_empty("GetStockSnapshotQuote");
    const std::vector<std::string> symbols{"AAPL", "MSFT,IBM", " aapl", "AAPL", ""};

    auto typed = endpoints::stock_snapshot_quote(client, symbols).venue("").min_time("9:30");
    EXPECT_EQ(typed.query().symbol, symbols);
    EXPECT_EQ(typed.query().venue, std::optional<std::string>(""));
    auto fetched = run(std::move(typed).list(unstopped()));
    ASSERT_TRUE(fetched) << fetched.error().display();

    const std::array<std::string_view, 1> unread{"ignored"};
    AnyEndpointBuilder by_name(client, "stock_snapshot_quote", unread, symbols);
    by_name.set_text("venue", "").set_text("min_time", "9:30");
    auto erased = run(std::move(by_name).list<kvbe::QuoteTick>(unstopped()));
    ASSERT_TRUE(erased) << erased.error().display();

    const auto empty = endpoints::index_snapshot_price(client, {});
    EXPECT_TRUE(empty.query().symbol.empty());
    EXPECT_FALSE(empty.query().min_time.has_value());

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_TRUE(all_released());
}

// A row type that is not the endpoint's, or a constructor the table lacks: an internal
// configuration error from the operation, before anything is logged, counted or sent.
TEST_F(AnyEndpointBuilderTest, WrongRowTypeOrUnknownConstructorFailsWithoutSending) {
    MarketDataClient& client = connect(config());
    answer_empty("GetOptionHistoryQuote");
    const std::array<std::string_view, 2> required{"SPY", "2024-03-15"};
    log::Capture capture;

    AnyEndpointBuilder quote(client, "option_history_quote", required);
    EXPECT_EQ(quote.row_type(), "QuoteTick");
    auto wrong = run(AnyEndpointBuilder(quote).list<kvbe::TradeTick>(unstopped()));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is<Error::Config>()) << wrong.error().debug();
    EXPECT_NE(wrong.error().display().find("option_history_quote returns QuoteTick rows, not TradeTick"),
              std::string::npos)
        << wrong.error().display();
    StreamHandler<kvbe::TradeTick> ignore = [](Ticks<kvbe::TradeTick>) { return Flow::Continue; };
    auto wrong_stream = run(AnyEndpointBuilder(quote).stream<kvbe::TradeTick>(ignore, unstopped()));
    ASSERT_FALSE(wrong_stream);
    EXPECT_TRUE(wrong_stream.error().is<Error::Config>());

    AnyEndpointBuilder unknown(client, "no_such_endpoint", required);
    unknown.set_text("symbol", "SPY").set_int32("max_dte", 1);
    EXPECT_EQ(unknown.endpoint(), "");
    EXPECT_FALSE(unknown.query().has_value());
    auto missing = run(std::move(unknown).list<kvbe::QuoteTick>(unstopped()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<Error::Config>()) << missing.error().debug();

    // A family without a row type has no builder runs at all.
    const std::array<std::string_view, 1> day{"20240102"};
    auto calendar = run(AnyEndpointBuilder(client, "calendar_on_date", day).list<kvbe::QuoteTick>(unstopped()));
    ASSERT_FALSE(calendar);
    EXPECT_TRUE(calendar.error().is<Error::Config>());

    EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::orva::endpoints"), 0u) << "nothing announced";
    EXPECT_TRUE(grpc_->requests().empty());
    EXPECT_TRUE(all_released());
}

// A message that is not a ResponseData fails the pull with the decoder's text as an
// Internal status, and the call is released.
TEST_F(AnyEndpointBuilderTest, UndecodableMessageFailsThePullWithTheDecoderText) {
    MarketDataClient& client = connect(config());
    const std::vector<std::uint8_t> bad{0x08, 0x01};  // field 1 as a varint
    grpc_->scenario(Json{{"GetOptionHistoryQuote", {script({corvexa::test::base64(bad)})}}});
    auto out = run(endpoints::option_history_quote(client, "SPY", "2024-03-15").date("2024-01-02").list(unstopped()));
    ASSERT_FALSE(out);
    const auto* grpc = out.error().get_if<Error::Grpc>();
    ASSERT_NE(grpc, nullptr) << out.error().debug();
    EXPECT_EQ(grpc->kind, GrpcStatusKind::Internal);
    EXPECT_NE(out.error().display().find(
                  "failed to decode Protobuf message: ResponseData.compressed_data: invalid wire type: Varint "
                  "(expected LengthDelimited)"),
              std::string::npos)
        << out.error().display();
    EXPECT_TRUE(all_released());
}

}  // namespace
}  // namespace corvexa::orva::testing
