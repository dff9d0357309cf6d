// Request parameters in wire form, required-date checks and YYYYMMDD date ranges.
#include <gtest/gtest.h>

#include "corvexa/orva/shard/dates.hpp"
#include "corvexa/orva/shard/wire_param.hpp"
#include "corvexa/orva/validate.hpp"
#include "corvexa/orva/wire_semantics.hpp"

namespace corvexa::orva {
namespace {

using namespace wire_semantics;

TEST(WireForms, IsoShapeIsExactAndUnranged) {
    EXPECT_TRUE(is_iso_date("2024-03-15"));
    EXPECT_TRUE(is_iso_date("9999-99-99"));
    for (std::string_view bad : {"2024-3-15", "2024-03-1a", " 2024-03-15", "2024-03-15 ", "", "20240315", "2024/03/15"})
        EXPECT_FALSE(is_iso_date(bad)) << bad;
}

TEST(WireForms, DatesLoseDashesOnlyWhenIsoShaped) {
    EXPECT_EQ(normalize_date("2024-03-15"), "20240315");
    EXPECT_EQ(normalize_expiration("2024-03-15"), "20240315");
    for (std::string_view same : {"2024-3-15", "", "20240315", "15/03/2024"}) EXPECT_EQ(normalize_date(same), same);
}

TEST(WireForms, RightTakesItsCanonicalText) {
    const std::pair<std::string_view, std::string_view> ok[] = {{"C", "call"}, {"call", "call"}, {"CALL", "call"},
                                                                {"p", "put"},  {"Put", "put"},   {"*", "both"},
                                                                {"both", "both"}, {"BOTH", "both"}};
    for (auto [in, want] : ok) {
        auto r = wire_right_opt(in);
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(*r, want);
    }
    for (std::string_view bad : {" call", "calls", "", "x"}) {
        auto r = wire_right_opt(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(),
                  "configuration error (right: invalid option right: '" + std::string(bad) +
                      "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)): right: "
                      "invalid option right: '" + std::string(bad) +
                      "' (expected one of: 'call', 'put', 'both', 'C', 'P', '*' -- case-insensitive)");
    }
}

TEST(WireForms, StrikeWildcard) {
    EXPECT_EQ(wire_strike_opt(""), "*");
    EXPECT_EQ(wire_strike_opt("*"), "*");
    for (std::string_view same : {"150", "150.5", "**"}) EXPECT_EQ(wire_strike_opt(same), same);
}

std::string invalid_params_message(std::string_view value) {
    auto r = validate::validate_date(value, "start_date");
    if (r) return "ok";
    auto* p = std::get_if<EndpointError::InvalidParams>(&r.error().v);
    return p ? p->message : "not InvalidParams";
}

TEST(ValidateDate, GregorianRangeAndLeapRule) {
    for (std::string_view ok : {"2024-02-29", "2000-02-29", "20240229", "1900-01-01", "2100-12-31"})
        EXPECT_EQ(invalid_params_message(ok), "ok") << ok;
    const std::string rule =
        "valid Gregorian date (year 1900-2100, month 1-12, day-of-month including 4/100/400 leap rule)";
    for (std::string_view bad : {"2023-02-29", "1900-02-29", "2100-02-29", "1899-12-31", "2101-01-01", "20240230"})
        EXPECT_EQ(invalid_params_message(bad), "'start_date' is not a " + rule + ", got: '" + std::string(bad) + "'");
    for (std::string_view bad : {"2024-2-3", "2024021", "202402011", ""})
        EXPECT_EQ(invalid_params_message(bad),
                  "'start_date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: '" + std::string(bad) + "'");
}

TEST(ValidateDate, ErrorBecomesEndpointParamsConfigError) {
    auto r = validate::validate_date("x", "date");
    ASSERT_FALSE(r);
    EXPECT_EQ(Error::from(std::move(r.error())).display(),
              "configuration error (endpoint.params: 'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: 'x'): "
              "endpoint.params: 'date' must be 'YYYYMMDD' (8 digits) or 'YYYY-MM-DD', got: 'x'");
}

TEST(WireParam, EmptyCountsAsAbsent) {
    std::string required;
    std::optional<std::string> optional_empty = std::string();
    std::optional<std::string> absent;
    EXPECT_FALSE(shard::opt_str(required));
    EXPECT_FALSE(shard::opt_str(optional_empty));
    EXPECT_FALSE(shard::opt_str(absent));
    shard::set_str(absent, "20240102");
    shard::set_str(required, "09:30");
    EXPECT_EQ(shard::opt_str(absent), "20240102");
    EXPECT_EQ(shard::opt_str(required), "09:30");
}

TEST(Ymd, EightDigitsOfAValidDate) {
    EXPECT_TRUE(shard::Ymd::from_yyyymmdd("19000101"));
    EXPECT_TRUE(shard::Ymd::from_yyyymmdd("21001231"));
    auto iso = shard::Ymd::from_yyyymmdd("2024-03-15");
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().display(), "invalid YYYYMMDD date '2024-03-15': must be 8 ASCII digits");
    auto early = shard::Ymd::from_yyyymmdd("18991231");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(),
              "invalid YYYYMMDD date '18991231': 1899-12-31 is not a valid Gregorian date in 1900-2100");
    EXPECT_EQ(shard::Ymd::from_yyyymmdd("20230230").error().display(),
              "invalid YYYYMMDD date '20230230': 2023-02-30 is not a valid Gregorian date in 1900-2100");
}

TEST(Ymd, DayNumbers) {
    auto ord = [](std::string_view t) { return shard::Ymd::from_yyyymmdd(t)->to_ord(); };
    EXPECT_EQ(ord("19700101"), 0);
    EXPECT_EQ(ord("19700102"), 1);
    EXPECT_EQ(ord("19691231"), -1);
    EXPECT_EQ(ord("20000301"), 11017);
    EXPECT_EQ(shard::yyyymmdd_of_ord(11017), "20000301");
}

TEST(SplitDateRange, ChunksOf365Days) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(*shard::split_date_range("20240101", "20241230"), (Pairs{{"20240101", "20241230"}}));
    EXPECT_EQ(*shard::split_date_range("20240101", "20241231"),
              (Pairs{{"20240101", "20241230"}, {"20241231", "20241231"}}));
    EXPECT_EQ(*shard::split_date_range("20240105", "20240105"), (Pairs{{"20240105", "20240105"}}));
    EXPECT_EQ(*shard::split_date_range("20210101", "20231231"),
              (Pairs{{"20210101", "20211231"}, {"20220101", "20221231"}, {"20230101", "20231231"}}));
    // 2020 is a leap year: 1096 days leave one day over.
    auto leap = *shard::split_date_range("20200101", "20221231");
    ASSERT_EQ(leap.size(), 4u);
    EXPECT_EQ(leap[1], (std::pair<std::string, std::string>{"20201231", "20211230"}));
    EXPECT_EQ(leap[3], (std::pair<std::string, std::string>{"20221231", "20221231"}));

    EXPECT_EQ(shard::split_date_range("20240102", "20240101").error().display(),
              "end date 20240101 is before start date 20240102");
    EXPECT_EQ(shard::split_date_range("2024-01-01", "20240101").error().display(),
              "invalid YYYYMMDD date '2024-01-01': must be 8 ASCII digits");
}

}  // namespace
}  // namespace corvexa::orva
