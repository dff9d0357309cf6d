// The engine's two steps before a request: the wire form of the stored texts, and the
// check of the dates an endpoint requires.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "corvexa/gen/builders.hpp"
#include "corvexa/orva/client/builder_start.hpp"
#include "corvexa/orva/endpoints/wire_form.hpp"

namespace corvexa::orva::endpoints {
namespace {

proto::OptionHistoryQuoteRequestQuery quote_defaults() {
    const std::array<std::string_view, 2> required{"SPY", "2024-03-15"};
    return start_query<proto::OptionHistoryQuoteRequestQuery>(*builders::find_builder("option_history_quote"), required);
}

TEST(EndpointWireForm, DefaultsAndContractTexts) {
    auto q = quote_defaults();
    ASSERT_TRUE(to_wire_form(q));
    EXPECT_EQ(q.contract_spec->expiration, "20240315");
    EXPECT_EQ(q.contract_spec->strike, "*");
    EXPECT_EQ(q.contract_spec->right, "both");

    struct Case {
        std::string_view param, given, sent;
    };
    const Case cases[] = {
        {"expiration", "20240315", "20240315"}, {"expiration", "*", "*"},      {"expiration", "2024-3-15", "2024-3-15"},
        {"strike", "", "*"},                    {"strike", "150", "150"},      {"right", "C", "call"},
        {"right", "Put", "put"},                {"right", "*", "both"},        {"date", "2024-01-02", "20240102"},
        {"date", "", ""},                       {"start_date", "yesterday", "yesterday"},
    };
    for (const Case& c : cases) {
        auto query = quote_defaults();
        set_query_text(query, c.param, c.given);
        ASSERT_TRUE(to_wire_form(query)) << c.param << "=" << c.given;
        std::string sent;
        if (c.param == "expiration") sent = query.contract_spec->expiration;
        else if (c.param == "strike") sent = *query.contract_spec->strike;
        else if (c.param == "right") sent = *query.contract_spec->right;
        else if (c.param == "date") sent = query.date.value_or("<absent>");
        else sent = query.start_date.value_or("<absent>");
        EXPECT_EQ(sent, c.sent) << c.param << "=" << c.given;
    }
}

TEST(EndpointWireForm, UnknownOrEmptyRightIsTheConfigErrorForRight) {
    for (std::string_view right : {"x", ""}) {
        auto q = quote_defaults();
        set_query_text(q, "right", right);
        auto out = to_wire_form(q);
        ASSERT_FALSE(out);
        ASSERT_TRUE(out.error().is<Error::Config>()) << out.error().debug();
        EXPECT_NE(out.error().display().find("invalid option right: '" + std::string(right) +
                                             "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- "
                                             "case-insensitive)"),
                  std::string::npos)
            << out.error().display();
    }
}

TEST(EndpointWireForm, OnlyTheTablesCheckedDatesAreValidated) {
    const auto* eod = builders::find_builder("option_history_eod");
    const auto* oi = builders::find_builder("option_history_open_interest");
    ASSERT_EQ(eod->checked_dates.size(), 2u);
    EXPECT_TRUE(oi->checked_dates.empty());
    const std::array<std::string_view, 4> bad{"SPY", "*", "2024/01/02", "2024-02-30"};
    auto q = start_query<proto::OptionHistoryEodRequestQuery>(*eod, bad);
    auto out = check_dates(eod->checked_dates, q);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("'start_date' must be"), std::string::npos) << "the first bad date only";
    q.start_date = "2024-02-29";
    out = check_dates(eod->checked_dates, q);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().display().find("'end_date' is not a valid Gregorian date"), std::string::npos);
}

TEST(EndpointWireForm, AtTimeQueriesSendTheTimeOfDayInClockFormAndTheirDatesWithoutDashes) {
    struct Case {
        std::string_view given, sent;
    };
    const Case times[] = {{"9:30", "09:30:00.000"}, {"34200000", "09:30:00.000"}, {"86400000", "86400000"},
                          {"24:00", "24:00"},       {"09:30 ET", "09:30 ET"},     {"", ""}};
    for (const Case& c : times) {
        const std::array<std::string_view, 5> option{"SPY", "2024-01-19", "2024-01-02", "20240105", c.given};
        auto o = start_query<proto::OptionAtTimeQuoteRequestQuery>(*builders::find_builder("option_at_time_quote"),
                                                                   option);
        const std::array<std::string_view, 4> plain{"SPY", "2024-01-02", "20240105", c.given};
        auto s = start_query<proto::StockAtTimeTradeRequestQuery>(*builders::find_builder("stock_at_time_trade"), plain);
        auto i = start_query<proto::IndexAtTimePriceRequestQuery>(*builders::find_builder("index_at_time_price"), plain);
        ASSERT_TRUE(to_wire_form(o) && to_wire_form(s) && to_wire_form(i)) << c.given;
        for (const auto* time : {&o.time_of_day, &s.time_of_day, &i.time_of_day}) EXPECT_EQ(*time, c.sent) << c.given;
        EXPECT_EQ(o.contract_spec->expiration, "20240119");
        for (const auto* start : {&o.start_date, &s.start_date, &i.start_date}) EXPECT_EQ(*start, "20240102");
        for (const auto* end : {&o.end_date, &s.end_date, &i.end_date}) EXPECT_EQ(*end, "20240105");
        EXPECT_EQ(s.venue.value_or("<absent>"), "nqb");  // the stock venue starts as "nqb"
    }
}

}  // namespace
}  // namespace corvexa::orva::endpoints
