// Calendar days and option contracts: cells accepted in several kinds, row-by-row
// decoding, and errors without header names.
#include <gtest/gtest.h>

#include "corvexa/orva/decode/dual_type_columns.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa::kvbe;
using namespace corvexa::orva::decode;
using namespace corvexa::orva::test;

namespace {

std::string calendar_error(const DataTable& t) {
    auto r = parse_calendar_days_v3(t);
    return r ? "ok" : r.error().display();
}

// One calendar day from a `type` cell and an `open` cell.
std::string open_time(DataValue open) {
    auto r = parse_calendar_days_v3(table({"type", "open"}, {{txt("open"), std::move(open)}}));
    return r ? std::to_string((*r)[0].open_time) : r.error().display();
}

std::string date_of(DataValue date) {
    auto r = parse_calendar_days_v3(table({"date", "type"}, {{std::move(date), txt("open")}}));
    return r ? std::to_string((*r)[0].date) : r.error().display();
}

}  // namespace

TEST(CalendarDays, HeadersAndDayTypes) {
    EXPECT_EQ(calendar_error(table({"date", "open", "close"}, {})), "ok");
    EXPECT_EQ(calendar_error(table({"date", "open", "close"}, {{num(20240101), null(), null()}})),
              "required column `type` missing from 1-row DataTable; available headers: date,open,close");

    auto day = parse_calendar_days_v3(table({"type", "open", "close"}, {{txt("open"), txt("09:30:00"), txt("16:00:00")}}));
    ASSERT_TRUE(day);
    EXPECT_EQ((*day)[0], (CalendarDay{0, 34200000, 57600000, 0}));

    auto days = parse_calendar_days_v3(table({"type", "close", "open", "timestamp"},
                                             {{txt("early_close"), txt("13:00:00"), txt("09:30:00"), num(20240101)},
                                              {txt("full_close"), null(), null(), num(20240101)},
                                              {txt("weekend"), null(), null(), num(20240101)}}));
    ASSERT_TRUE(days);
    EXPECT_EQ((*days)[0].close_time, 46800000);
    EXPECT_EQ((*days)[1], (CalendarDay{0, 0, 0, 2}));  // no date column: a timestamp header is not one
    EXPECT_EQ((*days)[2].status, 3);

    EXPECT_EQ(calendar_error(table({"type"}, {{txt("Open")}})), "unknown enum variant \"Open\" on field `calendar.type`");
    EXPECT_EQ(calendar_error(table({"type"}, {{txt("holiday")}})),
              "unknown enum variant \"holiday\" on field `calendar.type`");
    EXPECT_EQ(calendar_error(table({"date", "type"}, {{num(20240101), null()}})), "column 1: expected Text, got Null");
    EXPECT_EQ(calendar_error(table({"type", "type"}, {{txt("weekend"), num(1)}})), "ok");
}

TEST(CalendarDays, TimesAndDates) {
    struct Case {
        std::string got, expected;
    } cases[] = {
        {open_time(txt("9:30:00")), "34200000"},
        {open_time(txt("+9:30:00")), "34200000"},
        {open_time(txt("09:30")), "invalid time text \"09:30\" (expected HH:MM:SS)"},
        {open_time(txt("24:00:00")), "invalid time text \"24:00:00\" (expected HH:MM:SS)"},
        {open_time(txt("09:30:00.5")), "invalid time text \"09:30:00.5\" (expected HH:MM:SS)"},
        {open_time(num(86'400'000)), "86400000"},
        {open_time(num(86'400'001)), "invalid time text \"86400001\" (expected HH:MM:SS)"},
        {open_time(num(-1)), "invalid time text \"-1\" (expected HH:MM:SS)"},
        {open_time(num(4'294'967'296)), "integer overflow: int64 4294967296 does not fit i32"},
        {open_time(px(1, 10)), "column 1: expected Text|Number, got Price"},
        {date_of(num(20240229)), "20240229"},
        {date_of(num(20230229)), "invalid date text \"20230229\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {date_of(txt("2024-07-04")), "20240704"},
        {date_of(txt("2024-7-4")), "20240704"},
        {date_of(txt("+20240704")), "20240704"},
        {date_of(txt("2024/07/04")), "invalid date text \"2024/07/04\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {date_of(txt("-20240704")), "invalid date text \"-20240704\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {date_of(txt("")), "invalid date text \"\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {date_of(ts(1'720'062'000'000)), "20240703"},  // 2024-07-04T03:00Z is the evening before
        {date_of(ts(-1)),
         "timestamp epoch_ms 18446744073709551615 is outside the supported 1900..=2100 conversion window"},
        {date_of(px(20240704, 10)), "column 0: expected Number|Timestamp|Text, got Price"},
        {date_of(null()), "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(OptionContracts, CellsAndErrors) {
    auto ok = parse_option_contracts_v3(table({"symbol", "expiration", "strike", "right"},
                                              {{txt("SPY"), txt("2025-01-17"), px(150000, 7), txt("CALL")},
                                               {null(), num(20250117), num(150), num(80)},
                                               {txt("QQQ")}}));
    ASSERT_FALSE(ok);  // the third row is too short for expiration
    EXPECT_EQ(ok.error().display(), "column 1: missing cell");

    auto rows = parse_option_contracts_v3(table({"symbol", "expiration", "strike", "right"},
                                                {{txt("SPY"), txt("2025-01-17"), px(150000, 7), txt("CALL")},
                                                 {null(), num(20250117), num(150), num(80)}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], (OptionContract{"SPY", 20250117, 150.0, U'C'}));
    EXPECT_EQ((*rows)[1], (OptionContract{"", 20250117, 150.0, U'P'}));

    const auto error = [](std::vector<std::string> headers, std::vector<DataValue> row) {
        auto r = parse_option_contracts_v3(table(std::move(headers), {std::move(row), {txt("A")}}));
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(error({"expiration", "strike", "right"}, {num(1), num(1), num(1)}),
              "required column `root` missing from 2-row DataTable; available headers: expiration,strike,right");
    EXPECT_EQ(error({"root"}, {num(1)}), "column 0: expected Text, got Number");
    EXPECT_EQ(error({"root", "right"}, {txt("A"), txt("c")}), "unknown enum variant \"c\" on field `right`");
    EXPECT_EQ(error({"root", "right"}, {txt("A"), num(1)}), "unknown enum variant \"1\" on field `right`");
    EXPECT_EQ(error({"root", "strike"}, {txt("A"), px(1, 20)}), "invalid price_type 20 (expected 0..=19)");
    EXPECT_EQ(error({"root", "strike"}, {txt("A"), txt("150")}), "column 1: expected Price|Number, got Text");
    EXPECT_EQ(error({"root", "expiration"}, {txt("A"), ts(1)}), "column 1: expected Number|Text, got Timestamp");
    EXPECT_TRUE(parse_option_contracts_v3(table({"x"}, {})));
}
