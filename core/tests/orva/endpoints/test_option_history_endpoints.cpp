// The option history endpoints served by the generic engine, end to end against the
// gRPC peer: one typed suite run over every endpoint, plus the end-of-day date checks.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "corvexa/gen/endpoint_builders.hpp"
#include "corvexa/observability/log.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {
namespace {

namespace ep = endpoints;

// One row of the case table: the builder and whether the planner may cut its pull into
// date bands.
template <class B, bool Banded>
struct Case {
    using Builder = B;
    static constexpr bool banded = Banded;
};
using Quote = Case<ep::OptionHistoryQuoteBuilder, true>;
using TradeQuote = Case<ep::OptionHistoryTradeQuoteBuilder, true>;
using Trade = Case<ep::OptionHistoryTradeBuilder, true>;
using Ohlc = Case<ep::OptionHistoryOhlcBuilder, true>;
using Eod = Case<ep::OptionHistoryEodBuilder, false>;
using OpenInterest = Case<ep::OptionHistoryOpenInterestBuilder, false>;

std::string decode_b64(std::string_view in) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Rows of `T` for the SPY 2024-03-15 150 call: every base column of the record, the
// contract columns and the root; date = first_date + i.
template <class T>
proto::DataTable option_rows(std::int64_t first_date, std::size_t n) {
    using Traits = kvbe::TickTraits<T>;
    std::vector<std::string> headers;
    std::vector<kvbe::ColumnKind> kinds;
    for (const BaseEntry& e : Traits::base_table) {
        headers.emplace_back(e.header);
        for (const kvbe::ColumnDef& c : Traits::columns)
            if (c.name == e.column) kinds.push_back(c.kind);
    }
    for (const char* extra : {"expiration", "strike", "right", "root"}) headers.emplace_back(extra);
    return test::table_of(headers, n, [&](std::size_t i) {
        const auto date = first_date + static_cast<std::int64_t>(i);
        std::vector<proto::DataValue> row;
        for (kvbe::ColumnKind kind : kinds) {
            switch (kind) {
                case kvbe::ColumnKind::Date: row.push_back(test::num(date)); break;
                case kvbe::ColumnKind::Decimal: row.push_back(test::px(100, 8)); break;
                case kvbe::ColumnKind::Right: row.push_back(test::txt("C")); break;
                case kvbe::ColumnKind::Text: row.push_back(test::txt("x")); break;
                default: row.push_back(test::num(1000 + static_cast<std::int64_t>(i))); break;
            }
        }
        row.insert(row.end(), {test::num(20240315), test::px(1500000, 7), test::txt("C"), test::txt("SPY")});
        return row;
    });
}

template <class C>
class OptionHistoryEndpoint : public ClientTest {
protected:
    using Builder = typename C::Builder;
    using Row = typename Builder::Row;

    // The endpoint's builder from its constructor-table row; required dates as given.
    Builder make(std::string_view start = "2024-01-02", std::string_view end = "2024-01-05") {
        const auto* spec = builders::find_builder(name());
        std::vector<std::string_view> required;
        for (std::string_view param : spec->required) {
            if (param == "symbol") required.push_back("SPY");
            else if (param == "expiration") required.push_back("2024-03-15");
            else if (param == "start_date") required.push_back(start);
            else required.push_back(end);
        }
        return Builder(*client_, name(), required);
    }

    // A date range set through the setters where the endpoint has them.
    Builder make_range(std::string_view start, std::string_view end) {
        Builder b = make(start, end);
        if constexpr (requires { std::move(b).start_date(start); })
            b = std::move(b).start_date(start).end_date(end);
        return b;
    }

    static std::string_view name() { return Builder::kEndpoint; }
    static std::string method() {
        std::string out = "Get";
        bool upper = true;
        for (char c : name()) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
            upper = false;
        }
        return out;
    }

    void answer(Json script) { grpc_->scenario(Json{{method(), {std::move(script)}}}); }

    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const Json& r : grpc_->requests()) out.push_back(decode_b64(r["body_b64"].get<std::string>()));
        return out;
    }
};

using Cases = ::testing::Types<Quote, TradeQuote, Trade, Ohlc, Eod, OpenInterest>;
TYPED_TEST_SUITE(OptionHistoryEndpoint, Cases);

TYPED_TEST(OptionHistoryEndpoint, ListReturnsRowsColumnsAndSymbolInWireForm) {
    this->connect(this->config());
    this->answer(script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 2)), chunk_b64(option_rows<typename TestFixture::Row>(20240104, 1))}));
    auto out = this->run(this->make().list(unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->rows.size(), 3u);
    EXPECT_EQ(out->rows[2].date, 20240104);
    EXPECT_EQ(out->rows[0].expiration, 20240315);
    EXPECT_TRUE(out->presence.contains("date"));
    EXPECT_TRUE(out->presence.contains("strike"));
    EXPECT_EQ(out->presence.single_symbol, std::optional<std::string>("SPY"));
    const auto bodies = this->bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("20240315"), std::string::npos) << "ISO expiration sent without dashes";
    EXPECT_EQ(bodies[0].find("2024-"), std::string::npos);
    EXPECT_NE(bodies[0].find("both"), std::string::npos);
    EXPECT_TRUE(this->all_released());
}

TYPED_TEST(OptionHistoryEndpoint, BadRightFailsBeforeAnythingIsSent) {
    this->connect(this->config());
    log::Capture capture;
    auto out = this->run(this->make().right("x").list(unstopped()));
    EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::orva::endpoints"), 1u) << "announced, then failed";
    ASSERT_FALSE(out);
    const auto* config = out.error().template get_if<Error::Config>();
    ASSERT_NE(config, nullptr) << out.error().debug();
    EXPECT_NE(out.error().display().find("invalid option right: 'x'"), std::string::npos) << out.error().display();
    EXPECT_TRUE(this->bodies().empty());
}

TYPED_TEST(OptionHistoryEndpoint, StreamHandsChunksToABlockingHandlerAndHonoursStop) {
    this->connect(this->config());
    Json s = script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 2))});
    s["chunk_count"] = 5;
    s["delay_ms_between"] = 5;
    this->answer(s);
    std::vector<std::size_t> chunks;
    StreamHandler<typename TestFixture::Row> handler = [&](Ticks<typename TestFixture::Row> t) {
        chunks.push_back(t.rows.size());
        return chunks.size() == 2 ? Flow::Stop : Flow::Continue;
    };
    auto out = this->run(this->make().stream(handler, unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(chunks, (std::vector<std::size_t>{2, 2})) << "no chunk after stop";
    EXPECT_TRUE(this->all_released());
}

TYPED_TEST(OptionHistoryEndpoint, StreamAsyncCallsTheHandlerOneAtATime) {
    this->connect(this->config());
    Json s = script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 1)), chunk_b64(option_rows<typename TestFixture::Row>(20240103, 1)),
                     chunk_b64(option_rows<typename TestFixture::Row>(20240104, 1))});
    this->answer(s);
    std::atomic<int> inside{0};
    std::atomic<int> overlapped{0};
    std::vector<std::int32_t> dates;
    // The handler object lives until the stream has returned, so its coroutines may use
    // the captures.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    AsyncStreamHandler<typename TestFixture::Row> handler = [&](Ticks<typename TestFixture::Row> t,
                                                                RequestContext) -> asio::awaitable<Flow> {
        if (inside.fetch_add(1) != 0) overlapped.fetch_add(1);
        for (const auto& r : t.rows) dates.push_back(r.date);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        inside.fetch_sub(1);
        co_return Flow::Continue;
    };
    auto out = this->run(this->make().stream_async(handler, unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(dates, (std::vector<std::int32_t>{20240102, 20240103, 20240104}));
    EXPECT_EQ(overlapped.load(), 0);
}

TYPED_TEST(OptionHistoryEndpoint, LongRangesAreBandedOnlyWhereTheTableAllowsAndMergeInOrder) {
    this->connect(this->config(4));
    // Four date bands over ten days, later bands answering first.
    const std::vector<std::string> starts = {"20240101", "20240103", "20240106", "20240108"};
    Json rules = Json::array();
    for (std::size_t b = 0; b < starts.size(); ++b) {
        Json s = script({chunk_b64(option_rows<typename TestFixture::Row>(20240101 + static_cast<std::int64_t>(b) * 100, 2))});
        s["delay_ms_before"] = 40 * (4 - b);
        s["contains"] = starts[b];
        rules.push_back(s);
    }
    this->grpc_->scenario(Json{{"by_body", {{TestFixture::method(), rules}}}});
    // A single contract (no right split); the interval of the bar endpoints is cleared so
    // every endpoint is a tick pull.
    auto b = this->make_range("2024-01-01", "2024-01-10").strike("150");
    if constexpr (requires { std::move(b).interval(""); }) b = std::move(b).interval("");
    auto out = this->run(std::move(b).list(unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    std::vector<std::int32_t> dates;
    for (const auto& r : out->rows) dates.push_back(r.date);
    if (TypeParam::banded) {
        EXPECT_EQ(dates, (std::vector<std::int32_t>{20240101, 20240102, 20240201, 20240202, 20240301, 20240302,
                                                    20240401, 20240402}));
        EXPECT_EQ(this->grpc_->state()["calls"], 4);
    } else {
        EXPECT_EQ(dates, (std::vector<std::int32_t>{20240101, 20240102}));
        EXPECT_EQ(this->grpc_->state()["calls"], 1);
    }
    EXPECT_TRUE(this->all_released());
}

TYPED_TEST(OptionHistoryEndpoint, RequestFromInsideTheOwnAsyncHandlerFailsFast) {
    auto c = this->config(1);
    this->connect(c);
    this->answer(script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 1))}));
    std::optional<Result<Ticks<typename TestFixture::Row>>> nested;
    // As above: the handler outlives its calls.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    AsyncStreamHandler<typename TestFixture::Row> handler = [&](Ticks<typename TestFixture::Row>,
                                                                RequestContext ctx) -> asio::awaitable<Flow> {
        auto inside = this->make().list(ctx);
        nested = co_await std::move(inside);
        co_return Flow::Continue;
    };
    auto out = this->run(this->make().stream_async(handler, unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(nested.has_value());
    ASSERT_FALSE(*nested);
    EXPECT_TRUE(nested->error().template is<Error::HandlerReentrancy>()) << nested->error().display();
}

TYPED_TEST(OptionHistoryEndpoint, OwnDeadlineExpiresAsTimeoutKeepingDeliveredRows) {
    this->connect(this->config());
    Json s = script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 2))});
    s["chunk_count"] = 3;
    s["hold_after"] = 1;
    this->answer(s);
    std::size_t rows = 0;
    StreamHandler<typename TestFixture::Row> handler = [&](Ticks<typename TestFixture::Row> t) {
        rows += t.rows.size();
        return Flow::Continue;
    };
    auto out = this->run(this->make().with_deadline(Duration::from_millis(300)).stream(handler, unstopped()));
    ASSERT_FALSE(out);
    const auto* timeout = out.error().template get_if<Error::Timeout>();
    ASSERT_NE(timeout, nullptr) << out.error().debug();
    EXPECT_EQ(timeout->duration_ms, 300u);
    EXPECT_EQ(rows, 2u) << "the chunk delivered before expiry stays delivered";
    EXPECT_TRUE(this->all_released());
}

TYPED_TEST(OptionHistoryEndpoint, ClientTimeoutAppliesAndAZeroCallDeadlineMeansNone) {
    auto c = this->config();
    c.market_data.request_timeout_secs = 1;
    this->connect(c);
    Json s = script({chunk_b64(option_rows<typename TestFixture::Row>(20240102, 1))});
    s["delay_ms_before"] = 1300;
    this->answer(s);
    auto bounded = this->run(this->make().list(unstopped()));
    ASSERT_FALSE(bounded);
    const auto* timeout = bounded.error().template get_if<Error::Timeout>();
    ASSERT_NE(timeout, nullptr) << bounded.error().debug();
    EXPECT_EQ(timeout->duration_ms, 1000u);
    auto unbounded = this->run(this->make().timeout(Duration{}).list(unstopped()));
    ASSERT_TRUE(unbounded) << unbounded.error().display();
    EXPECT_EQ(unbounded->rows.size(), 1u);
    auto far = this->run(this->make().deadline(Duration{~std::uint64_t{0}, 999'999'999}).list(unstopped()));
    ASSERT_TRUE(far) << "a deadline past the clock's range never fires: " << far.error().display();
}

// The end-of-day endpoint checks its two required dates before anything is logged,
// counted or sent; the first bad one is the error.
TEST_F(ClientTest, EndOfDayChecksItsDatesBeforeSending) {
    auto& client = connect(config());
    struct DateCase {
        std::string_view start, end;
        std::string_view message;  // empty: accepted
    };
    const std::vector<DateCase> cases = {
        {"2024-02-30", "2024-03-01",
         "'start_date' is not a valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 "
         "leap rule), got: '2024-02-30'"},
        {"2024/01/02", "2024-01-03", "'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '2024/01/02'"},
        {"19000229", "bad", "'start_date' is not a valid Gregorian date"},
        {"18991231", "20240101", "'start_date' is not a valid Gregorian date"},
        {"20240102", "20240230", "'end_date' is not a valid Gregorian date"},
        {"20240229", "21001231", ""},
    };
    grpc_->scenario(Json{{"*", {script({chunk_b64(option_rows<kvbe::EodTick>(20240102, 1))})}}});
    std::size_t accepted = 0;
    for (const DateCase& dc : cases) {
        log::Capture capture;
        auto out = run(endpoints::option_history_eod(client, "SPY", "20240315", dc.start, dc.end).list(unstopped()));
        if (dc.message.empty()) {
            EXPECT_TRUE(out) << dc.start << ".." << dc.end << ": " << out.error().display();
            ++accepted;
            continue;
        }
        ASSERT_FALSE(out) << dc.start << ".." << dc.end;
        EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::orva::endpoints"), 0u) << "not even announced";
        const auto* config = out.error().get_if<Error::Config>();
        ASSERT_NE(config, nullptr) << out.error().debug();
        EXPECT_NE(out.error().display().find("endpoint.params"), std::string::npos) << out.error().display();
        EXPECT_NE(out.error().display().find(dc.message), std::string::npos) << out.error().display();
        StreamHandler<kvbe::EodTick> handler = [](Ticks<kvbe::EodTick>) { return Flow::Continue; };
        auto streamed = run(endpoints::option_history_eod(client, "SPY", "20240315", dc.start, dc.end).stream(handler, unstopped()));
        EXPECT_FALSE(streamed) << "the streamed form checks the same dates";
    }
    EXPECT_EQ(grpc_->requests().size(), accepted) << "a rejected date never reaches the server";
}

// The open-interest endpoint leaves its optional dates to the server.
TEST_F(ClientTest, OpenInterestSendsUncheckedDatesAsGiven) {
    auto& client = connect(config());
    grpc_->scenario(Json{{"*", {script({chunk_b64(option_rows<kvbe::OpenInterestTick>(20240102, 1))})}}});
    auto out = run(endpoints::option_history_open_interest(client, "SPY", "*").date("yesterday").list(unstopped()));
    ASSERT_TRUE(out) << out.error().display();
    const auto requests = grpc_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = decode_b64(requests[0]["body_b64"].get<std::string>());
    EXPECT_NE(body.find("yesterday"), std::string::npos);
}

}  // namespace
}  // namespace corvexa::orva::testing
