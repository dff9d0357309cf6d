// The one-column list methods of the client: their two deadline forms, the argument rules
// that fail before anything is sent, the retried request and the column read as texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/gen/endpoint_builders.hpp"
#include "corvexa/orva/endpoints/text_list.hpp"
#include "orva/client_fixture.hpp"
#include "orva/decode/table_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

using List = std::vector<std::string>;
using namespace corvexa::orva::test;

// The column of one table in hand, read as a text list reads each message of its answer.
List text_column(proto::DataTable table, std::string_view column) {
    endpoints::detail::TextColumnReader reader(column);
    EXPECT_TRUE(reader.take(std::move(table), util::Stop::never()));
    return std::move(reader).finish();
}

TEST(TextColumn, PresentValuesInRowOrderWithDateTimestampsAsEasternDates) {
    const proto::DataTable dates = table({"timestamp"}, {{txt("20240102")},
                                                         {ts(1'704'214'800'000)},  // 12:00 ET, 2 January
                                                         {ts(1'704'259'800'000)},  // 00:30 ET, 3 January
                                                         {null()},
                                                         {num(20240104)},
                                                         {}});
    EXPECT_EQ(text_column(dates, "date"), (List{"20240102", "20240102", "20240103", "20240104"}));
    const proto::DataTable strikes = table({"strike"}, {{px(150'000, 7)}, {px(152'500, 7)}, {ts(1)}, {px(1, 20)}});
    EXPECT_EQ(text_column(strikes, "strike"), (List{"150", "152.5"})) << "timestamps count only as dates";
    EXPECT_TRUE(text_column(strikes, "symbol").empty());
}

class ListMethodTest : public ClientTest {
protected:
    std::size_t sent() const { return grpc_->requests().size(); }
};

TEST_F(ListMethodTest, PlainFormUsesTheClientTimeoutAndAZeroDeadlineMeansNone) {
    auto c = config();
    c.market_data.request_timeout_secs = 1;
    auto& client = connect(c);
    Json slow = script({chunk_b64(table({"symbol"}, {{txt("AAPL")}, {txt("SPY")}}))});
    slow["delay_ms_before"] = 1300;
    grpc_->scenario(Json{{"GetStockListSymbols", {slow, slow, slow}}});
    auto bounded = run(endpoints::stock_list_symbols(client, unstopped()));
    ASSERT_FALSE(bounded);
    const auto* timeout = bounded.error().get_if<Error::Timeout>();
    ASSERT_NE(timeout, nullptr) << bounded.error().debug();
    EXPECT_EQ(timeout->duration_ms, 1000u);
    // Well past the answer's 1.3 s: a peer on a loaded machine answers late.
    auto own = run(endpoints::stock_list_symbols_with_deadline(client, Duration::from_millis(3000), unstopped()));
    ASSERT_TRUE(own) << "3 s outlasts the answer: " << own.error().display();
    auto unbounded = run(endpoints::stock_list_symbols_with_deadline(client, Duration{}, unstopped()));
    ASSERT_TRUE(unbounded) << unbounded.error().display();
    EXPECT_EQ(*unbounded, (List{"AAPL", "SPY"}));
    EXPECT_TRUE(all_released());
}

TEST_F(ListMethodTest, TransientFailuresAreRetriedAndNotFoundIsTheCallsError) {
    auto c = config();
    c.retry.initial_delay = Duration::from_millis(1);
    auto& client = connect(c);
    grpc_->scenario(Json{{"GetIndexListDates",
                          {script({}, 14, "busy"), script({chunk_b64(table({"date"}, {{num(20240102)}}))})}}});
    auto dates = run(endpoints::index_list_dates(client, "SPX", unstopped()));
    ASSERT_TRUE(dates) << dates.error().display();
    EXPECT_EQ(*dates, List{"20240102"});
    EXPECT_EQ(sent(), 2u);
    grpc_->scenario(Json{{"GetIndexListDates", {script({}, 5, "none")}}});
    auto missing = run(endpoints::index_list_dates(client, "SPX", unstopped()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "gRPC status NotFound: none");
    EXPECT_EQ(sent(), 3u) << "not found is not retried";
}

TEST_F(ListMethodTest, SymbolRulesFailBeforeAnythingIsSentEvenUnderATinyDeadline) {
    auto& client = connect(config());
    const std::size_t before = sent();
    auto none = run(endpoints::index_list_dates_with_deadline(client, " ,\t", Duration{0, 1}, unstopped()));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is<Error::Config>()) << none.error().display();
    auto two = run(endpoints::option_list_strikes(client, "MSFT,AAPL,MSFT,IBM", "20240119", unstopped()));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().get_if<Error::Config>()->message,
              "symbol: 'symbol' names 3 symbols (AAPL,IBM,MSFT); this list cannot say which symbol each value "
              "belongs to, so request one symbol at a time");
    EXPECT_EQ(sent(), before);
}

}  // namespace
}  // namespace corvexa::orva::testing
