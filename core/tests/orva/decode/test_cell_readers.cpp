// The cell readers and the date-text parser: which cell kinds each field accepts and
// what every other kind, or a bad value, reports.
#include <gtest/gtest.h>

#include <cmath>

#include "corvexa/orva/decode/cell.hpp"
#include "corvexa/orva/decode/column.hpp"
#include "orva/decode/table_fixture.hpp"

using namespace corvexa::orva;
using namespace corvexa::orva::decode;
using namespace corvexa::orva::test;

namespace {

// A reader's answer as text: the value, "null", or the error's display.
template <class V>
std::string shown(const CellRead<V>& r) {
    if (!r) return r.error().display();
    if (!r->has_value()) return "null";
    if constexpr (std::is_same_v<V, char>) return std::string(1, **r);
    else if constexpr (std::is_same_v<V, double>) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", **r);
        return buf;
    } else return std::to_string(**r);
}

template <class Reader>
std::string read(Reader reader, DataValue cell) {
    return shown(reader(DataValueList{{num(0), std::move(cell)}}, 1));
}

constexpr std::int64_t kJuly1st0930Edt = 1'719'840'600'000;  // 2024-07-01T13:30:00Z
constexpr std::int64_t kJan2nd0930Est = 1'704'205'800'000;   // 2024-01-02T14:30:00Z

}  // namespace

TEST(CellReaders, PriceAndNumberReaders) {
    struct Case {
        const char* what;
        std::string got, expected;
    } cases[] = {
        {"f64 price type 8", read(row_price_f64, px(12345, 8)), "123.45"},
        {"f64 type 0", read(row_price_f64, px(999, 0)), "0"},
        {"f64 type 10", read(row_price_f64, px(12345, 10)), "12345"},
        {"f64 type 19", read(row_price_f64, px(1, 19)), "1000000000"},
        {"f64 type 20", read(row_price_f64, px(1, 20)), "invalid price_type 20 (expected 0..=19)"},
        {"f64 type -1", read(row_price_f64, px(1, -1)), "invalid price_type -1 (expected 0..=19)"},
        {"f64 number", read(row_price_f64, num(3)), "3"},
        {"f64 text", read(row_price_f64, txt("1")), "column 1: expected Price|Number, got Text"},
        {"f64 timestamp", read(row_price_f64, ts(1)), "column 1: expected Price|Number, got Timestamp"},
        {"f64 unset", read(row_price_f64, unset()), "column 1: expected Price|Number, got Unset"},
        {"f64 null", read(row_price_f64, null()), "null"},
        {"i64 price type 8", read(row_number_i64, px(12345, 8)), "123"},
        {"i64 negative truncates", read(row_number_i64, px(-12345, 8)), "-123"},
        {"i64 type 12", read(row_number_i64, px(1234, 12)), "123400"},
        {"i64 zero value, bad type", read(row_number_i64, px(0, 20)), "0"},
        {"i64 bad type", read(row_number_i64, px(1, 20)), "invalid price_type 20 (expected 0..=19)"},
        // A 32-bit value scaled by at most 10^9 always fits 64 bits.
        {"i64 largest scale", read(row_number_i64, px(-2'147'483'648, 19)), "-2147483648000000000"},
        {"i64 timestamp", read(row_number_i64, ts(1)), "column 1: expected Number|Price, got Timestamp"},
        {"i64 number", read(row_number_i64, num(5'000'000'000)), "5000000000"},
        {"i32 overflow", read(row_number, num(2'147'483'648)), "integer overflow: int64 2147483648 does not fit i32"},
        {"i32 min", read(row_number, num(-2'147'483'648)), "-2147483648"},
        {"i32 timestamp", read(row_number, ts(1'700'000'000'000)), "62000000"},
        {"i32 edt", read(row_number, ts(kJuly1st0930Edt)), "34200000"},
        {"i32 est", read(row_number, ts(kJan2nd0930Est)), "34200000"},
        {"i32 2101", read(row_number, ts(4'133'980'800'000)),
         "timestamp epoch_ms 4133980800000 is outside the supported 1900..=2100 conversion window"},
        {"i32 negative epoch", read(row_number, ts(-1)),
         "timestamp epoch_ms 18446744073709551615 is outside the supported 1900..=2100 conversion window"},
        {"i32 price", read(row_number, px(1, 10)), "column 1: expected Number|Timestamp, got Price"},
        {"eod price ignores type", read(row_eod_number, px(7, 25)), "7"},
        {"eod overflow", read(row_eod_number, num(5'000'000'000)), "integer overflow: int64 5000000000 does not fit i32"},
        {"eod text", read(row_eod_number, txt("1")), "column 1: expected Number|Price|Timestamp, got Text"},
        {"eod i64 price raw", read(row_eod_number_i64, px(1234, 12)), "1234"},
        {"eod i64 timestamp", read(row_eod_number_i64, ts(kJuly1st0930Edt)), "34200000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(CellReaders, DatesRightsAndMissingCells) {
    struct Case {
        const char* what;
        std::string got, expected;
    } cases[] = {
        {"date leap day", read(row_date, num(20240229)), "20240229"},
        {"date not leap", read(row_date, num(20230229)), "invalid date text \"20230229\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"date 2101", read(row_date, num(21010101)), "invalid date text \"21010101\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"date 1899", read(row_date, num(18991231)), "invalid date text \"18991231\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"date beyond i32", read(row_date, num(2'147'483'648)),
         "invalid date text \"2147483648\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"date negative", read(row_date, num(-20240101)),
         "invalid date text \"-20240101\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"date timestamp", read(row_date, ts(1'700'000'000'000)), "20231114"},
        {"date evening before in Eastern", read(row_date, ts(1'719'891'000'000)), "20240701"},
        {"date text", read(row_date, txt("2024-02-29")), "20240229"},
        {"date price", read(row_date, px(20240101, 10)), "column 1: expected Number|Timestamp|Text, got Price"},
        {"expiration text", read(row_contract_expiration, txt("2025-01-17")), "20250117"},
        {"expiration timestamp", read(row_contract_expiration, ts(1)), "column 1: expected Number|Text, got Timestamp"},
        {"eod date price raw", read(row_eod_date, px(20240701, 3)), "20240701"},
        {"eod date bad", read(row_eod_date, num(20240230)),
         "invalid date text \"20240230\" (expected YYYY-MM-DD or YYYYMMDD)"},
        {"eod date text", read(row_eod_date, txt("2024-07-01")), "column 1: expected Number|Price|Timestamp, got Text"},
        {"right C", read(row_contract_right, txt("C")), "C"},
        {"right CALL", read(row_contract_right, txt("CALL")), "C"},
        {"right 67", read(row_contract_right, num(67)), "C"},
        {"right PUT", read(row_contract_right, txt("PUT")), "P"},
        {"right 80", read(row_contract_right, num(80)), "P"},
        {"right lower", read(row_contract_right, txt("call")), "unknown enum variant \"call\" on field `right`"},
        {"right mixed", read(row_contract_right, txt("Put")), "unknown enum variant \"Put\" on field `right`"},
        {"right empty", read(row_contract_right, txt("")), "unknown enum variant \"\" on field `right`"},
        {"right 99", read(row_contract_right, num(99)), "unknown enum variant \"99\" on field `right`"},
        {"right null", read(row_contract_right, null()), "null"},
        {"right price", read(row_contract_right, px(1, 1)), "column 1: expected Number|Text, got Price"},
        {"missing cell", shown(row_number(DataValueList{{num(1)}}, 4)), "column 4: missing cell"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(CellReaders, IsoDateText) {
    struct Case {
        const char* text;
        std::int32_t expected;  // 0: InvalidDate carrying the text
    } cases[] = {
        {"2024-02-29", 20240229}, {"+20240229", 20240229}, {"20240704", 20240704}, {"2024-7-4", 20240704},
        {"+2024-+07-+04", 20240704}, {"2024/02/29", 0}, {"20230229", 0}, {"", 0}, {"-20240704", 0},
        {"2024-13-01", 0}, {"2024-02-30", 0}, {"2024-07", 0}, {"2024-07-04-1", 0}, {" 20240704", 0},
        {"1899-12-31", 0}, {"2100-12-31", 21001231}, {"99999999999", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_iso_date(c.text);
        if (c.expected) {
            EXPECT_EQ(r.value_or(-1), c.expected) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            const auto* e = std::get_if<DecodeError::InvalidDate>(&r.error().v);
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_EQ(e->raw, c.text);
        }
    }
}

TEST(ColumnLoops, NullDefaultsMismatchRowsAndShortInputs) {
    struct Rec {
        std::int32_t v = -7;
        std::optional<std::int32_t> o = 9;
    };
    const auto t = table({"a"}, {{num(1)}, {null()}, {txt("x")}});
    const auto view = TableView::of(t);
    std::vector<Rec> recs(3);
    const auto set = [](Rec& r, std::int32_t v) { r.v = v; };
    auto status = extract_column(view, 0, std::span(recs), 0, "a", std::int32_t{0}, read_number, set);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), "column `a` (index 0, row 2): expected Number|Timestamp, got Text");
    EXPECT_EQ(recs[0].v, 1);
    EXPECT_EQ(recs[1].v, 0);

    // Rows from index 1 on: the row number in errors is the table's.
    std::vector<Rec> tail(5);
    status = extract_column(view, 1, std::span(tail), 0, "a", std::int32_t{0}, read_number, set);
    EXPECT_EQ(status.error().display(), "column `a` (index 0, row 2): expected Number|Timestamp, got Text");

    // Fewer records than rows: the loop stops at the shorter length.
    std::vector<Rec> two(2);
    EXPECT_TRUE(extract_column(view, 0, std::span(two), 0, "a", std::int32_t{0}, read_number, set));

    // Nullable: Null stores absent.
    std::vector<Rec> opt(2);
    EXPECT_TRUE(extract_nullable_column(view, 0, std::span(opt), 0, "a", read_number,
                                        [](Rec& r, const std::optional<std::int32_t>& v) { r.o = v; }));
    EXPECT_EQ(opt[0].o, 1);
    EXPECT_EQ(opt[1].o, std::nullopt);

    // A missing cell is not a column mismatch.
    status = extract_column(view, 0, std::span(recs), 3, "a", std::int32_t{0}, read_number, set);
    EXPECT_EQ(status.error().display(), "column 3: missing cell");
}
