#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

#include "corvexa/kvbe/time.hpp"

using namespace corvexa::kvbe::time;

namespace {

constexpr std::int64_t EST = -18'000'000;
constexpr std::int64_t EDT = -14'400'000;

constexpr std::int64_t utc_ms(std::int32_t y, std::uint32_t m, std::uint32_t d, std::int64_t h = 0,
                              std::int64_t min = 0, std::int64_t s = 0, std::int64_t ms = 0) {
    return civil_to_epoch_days(y, m, d) * MS_PER_DAY + ((h * 60 + min) * 60 + s) * 1000 + ms;
}

TEST(CivilToEpochDays, Anchors) {
    EXPECT_EQ(civil_to_epoch_days(1970, 1, 1), 0);
    EXPECT_EQ(civil_to_epoch_days(2000, 3, 1), 11017);
    EXPECT_EQ(civil_to_epoch_days(2000, 2, 29), 11016);
    EXPECT_EQ(civil_to_epoch_days(1900, 1, 1), -25567);
    EXPECT_EQ(civil_to_epoch_days(1969, 12, 31), -1);
    EXPECT_EQ(civil_to_epoch_days(2024, 3, 10), 19792);
    EXPECT_EQ(civil_to_epoch_days(2101, 1, 1), 47847);
}

// Every day of the valid span comes back as the date it was made from, the dates are
// valid and consecutive, and nothing in between is skipped.
TEST(CivilToEpochDays, RoundTripsThroughTheEasternDateOfEveryDay) {
    const std::int64_t first = civil_to_epoch_days(1900, 1, 1);
    const std::int64_t last = civil_to_epoch_days(2100, 12, 31);
    std::int32_t previous = 0;
    for (std::int64_t d = first; d <= last; ++d) {
        // Noon UTC is 07:00 or 08:00 Eastern of the same date.
        const std::int32_t date = timestamp_to_date(static_cast<std::uint64_t>(d * MS_PER_DAY + 12 * MS_PER_HOUR));
        ASSERT_TRUE(is_valid_yyyymmdd(date)) << date;
        ASSERT_EQ(civil_to_epoch_days(date / 10000, date / 100 % 100, date % 100), d) << date;
        ASSERT_GT(date, previous);
        previous = date;
    }
    EXPECT_EQ(previous, 21001231);
}

struct DateValidity {
    std::int32_t date;
    bool valid;
};

class YyyymmddValidity : public testing::TestWithParam<DateValidity> {};

TEST_P(YyyymmddValidity, FollowsTheGregorianRuleWithinTheYearSpan) {
    const auto [date, valid] = GetParam();
    EXPECT_EQ(is_valid_yyyymmdd(date), valid);
    if (date > 0) {
        EXPECT_EQ(is_valid_gregorian_date(date / 10000, static_cast<std::uint32_t>(date / 100 % 100),
                                          static_cast<std::uint32_t>(date % 100)),
                  valid);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, YyyymmddValidity, testing::Values(
    DateValidity{20240229, true}, DateValidity{20000229, true}, DateValidity{20230229, false},
    DateValidity{19000229, false}, DateValidity{21000229, false}, DateValidity{19000101, true},
    DateValidity{21001231, true}, DateValidity{18991231, false}, DateValidity{21010101, false},
    DateValidity{20240430, true}, DateValidity{20240431, false}, DateValidity{20241231, true},
    DateValidity{20241232, false}, DateValidity{20240100, false}, DateValidity{20241301, false},
    DateValidity{20240001, false}, DateValidity{0, false}, DateValidity{-20240101, false}));

TEST(GregorianDate, RejectsOutOfRangeParts) {
    EXPECT_TRUE(is_valid_gregorian_date(2024, 2, 29));
    EXPECT_FALSE(is_valid_gregorian_date(2024, 0, 1));
    EXPECT_FALSE(is_valid_gregorian_date(2024, 13, 1));
    EXPECT_FALSE(is_valid_gregorian_date(2024, 1, 0));
    EXPECT_FALSE(is_valid_gregorian_date(-2024, 1, 1));
    EXPECT_FALSE(is_valid_gregorian_date(2024, 0xFFFFFFFFu, 1));
}

struct OffsetCase {
    std::int64_t t;
    std::int64_t offset;
};

class EasternOffset : public testing::TestWithParam<OffsetCase> {};

TEST_P(EasternOffset, AtInstant) { EXPECT_EQ(eastern_offset_ms_at(GetParam().t), GetParam().offset) << GetParam().t; }

INSTANTIATE_TEST_SUITE_P(SpanEdges, EasternOffset, testing::Values(
    OffsetCase{-2'208'988'800'001, EST}, OffsetCase{-2'208'988'800'000, EST},
    OffsetCase{4'133'980'799'999, EST}, OffsetCase{4'133'980'800'000, EST},
    OffsetCase{std::numeric_limits<std::int64_t>::min(), EST},
    OffsetCase{std::numeric_limits<std::int64_t>::max(), EST}));

INSTANTIATE_TEST_SUITE_P(Edges2024, EasternOffset, testing::Values(
    OffsetCase{1'710'053'999'999, EST}, OffsetCase{1'710'054'000'000, EDT},
    OffsetCase{1'730'613'599'999, EDT}, OffsetCase{1'730'613'600'000, EST}));

INSTANTIATE_TEST_SUITE_P(Starts1974And1975, EasternOffset, testing::Values(
    OffsetCase{126'687'599'999, EST}, OffsetCase{126'687'600'000, EDT},
    OffsetCase{162'370'799'999, EST}, OffsetCase{162'370'800'000, EDT}));

// One row per rule era, including the era's first and last year.
struct DstYear {
    std::int32_t year;
    std::uint32_t start_month, start_day, end_month, end_day;
};

class DaylightPeriod : public testing::TestWithParam<DstYear> {};

TEST_P(DaylightPeriod, StartsAt0700ZAndEndsAt0600Z) {
    const auto& y = GetParam();
    const std::int64_t start = utc_ms(y.year, y.start_month, y.start_day, 7);
    const std::int64_t end = utc_ms(y.year, y.end_month, y.end_day, 6);
    EXPECT_EQ(eastern_offset_ms_at(start - 1), EST);
    EXPECT_EQ(eastern_offset_ms_at(start), EDT);
    EXPECT_EQ(eastern_offset_ms_at(end - 1), EDT);
    EXPECT_EQ(eastern_offset_ms_at(end), EST);
    EXPECT_EQ(eastern_offset_ms_at(utc_ms(y.year, 1, 1)), EST);
    EXPECT_EQ(eastern_offset_ms_at(utc_ms(y.year, 12, 31, 23, 59, 59, 999)), EST);
}

INSTANTIATE_TEST_SUITE_P(Eras, DaylightPeriod, testing::Values(
    DstYear{1900, 4, 29, 10, 28}, DstYear{1950, 4, 30, 10, 29}, DstYear{1973, 4, 29, 10, 28},
    DstYear{1974, 1, 6, 10, 27}, DstYear{1975, 2, 23, 10, 26}, DstYear{1976, 4, 25, 10, 31},
    DstYear{1986, 4, 27, 10, 26}, DstYear{1987, 4, 5, 10, 25}, DstYear{2006, 4, 2, 10, 29},
    DstYear{2007, 3, 11, 11, 4}, DstYear{2024, 3, 10, 11, 3}, DstYear{2100, 3, 14, 11, 7}));

struct InstantCase {
    std::uint64_t t;
    std::int32_t date;
    std::int32_t ms_of_day;
};

class EasternWallClock : public testing::TestWithParam<InstantCase> {};

TEST_P(EasternWallClock, DateAndTimeOfDay) {
    const auto& c = GetParam();
    EXPECT_EQ(timestamp_to_date(c.t), c.date) << c.t;
    EXPECT_EQ(timestamp_to_ms_of_day(c.t), c.ms_of_day) << c.t;
}

INSTANTIATE_TEST_SUITE_P(Table, EasternWallClock, testing::Values(
    InstantCase{0, 19691231, 68'400'000},
    InstantCase{1'710'053'999'999, 20240310, 7'199'999},   // 01:59:59.999 standard ...
    InstantCase{1'710'054'000'000, 20240310, 10'800'000},  // ... is followed by 03:00 daylight
    InstantCase{1'730'613'599'999, 20241103, 7'199'999},   // 01:59:59.999 daylight ...
    InstantCase{1'730'613'600'000, 20241103, 3'600'000},   // ... is followed by 01:00 standard
    InstantCase{4'133'980'799'999, 21001231, 68'399'999},
    InstantCase{4'133'980'800'000, 21001231, 68'400'000}));

struct WallClockCase {
    std::int32_t date;
    std::int32_t ms_of_day;
    std::optional<std::int64_t> utc;
};

class DateMsToEpoch : public testing::TestWithParam<WallClockCase> {};

TEST_P(DateMsToEpoch, Converts) {
    const auto& c = GetParam();
    EXPECT_EQ(date_ms_to_epoch_ms(c.date, c.ms_of_day), c.utc) << c.date << " " << c.ms_of_day;
}

INSTANTIATE_TEST_SUITE_P(Valid, DateMsToEpoch, testing::Values(
    WallClockCase{20240115, 34'200'000, utc_ms(2024, 1, 15, 14, 30)},
    WallClockCase{20240715, 34'200'000, utc_ms(2024, 7, 15, 13, 30)},
    WallClockCase{20240310, 9'000'000, utc_ms(2024, 3, 10, 7, 30)},   // skipped hour: read as standard
    WallClockCase{20240310, 10'800'000, utc_ms(2024, 3, 10, 7)},      // 03:00 daylight
    WallClockCase{20241103, 5'400'000, utc_ms(2024, 11, 3, 6, 30)},   // repeated hour: the later instant
    WallClockCase{20241103, 3'540'000, utc_ms(2024, 11, 3, 4, 59)},
    WallClockCase{20241103, 7'200'000, utc_ms(2024, 11, 3, 7)},
    WallClockCase{19000101, 0, utc_ms(1900, 1, 1, 5)},
    WallClockCase{21001231, 86'399'999, utc_ms(2101, 1, 1, 4, 59, 59, 999)}));

INSTANTIATE_TEST_SUITE_P(Invalid, DateMsToEpoch, testing::Values(
    WallClockCase{21010101, 0, std::nullopt}, WallClockCase{18991231, 0, std::nullopt},
    WallClockCase{20230229, 0, std::nullopt}, WallClockCase{20240230, 0, std::nullopt},
    WallClockCase{20241301, 0, std::nullopt}, WallClockCase{20240100, 0, std::nullopt},
    WallClockCase{0, 0, std::nullopt}, WallClockCase{-20240115, 0, std::nullopt},
    WallClockCase{20240115, 86'400'000, std::nullopt}, WallClockCase{20240115, -1, std::nullopt},
    WallClockCase{20240115, std::numeric_limits<std::int32_t>::min(), std::nullopt}));

// An instant plus its Eastern offset is the wall-clock time it was made from, except in
// the hour skipped in spring, which moves forward by one hour; that happens on exactly
// one day of every year of the span. From 1970 on, the unsigned-instant conversions
// give the same wall-clock time back.
TEST(DateMsToEpoch, RoundTripsExceptInTheSpringGap) {
    std::map<std::int32_t, int> gap_days_per_year;
    const std::int32_t times[] = {0, 5'400'000, 7'200'000, 9'000'000, 10'799'999, 43'200'000, 86'399'999};
    for (std::int64_t d = civil_to_epoch_days(1900, 1, 1); d <= civil_to_epoch_days(2100, 12, 31); ++d) {
        const std::int32_t date = timestamp_to_date(static_cast<std::uint64_t>(d * MS_PER_DAY + 12 * MS_PER_HOUR));
        bool gap = false;
        for (const std::int32_t ms : times) {
            const auto t = date_ms_to_epoch_ms(date, ms);
            ASSERT_TRUE(t.has_value()) << date;
            const std::int64_t naive = d * MS_PER_DAY + ms;
            const std::int64_t local = *t + eastern_offset_ms_at(*t);
            if (local != naive) {
                const bool in_gap_hour = ms >= 7'200'000 && ms < 10'800'000;
                ASSERT_TRUE(in_gap_hour && local == naive + MS_PER_HOUR) << date << " " << ms;
                gap = true;
            }
            if (*t >= 0) {
                const auto u = static_cast<std::uint64_t>(*t);
                ASSERT_EQ(timestamp_to_date(u), date) << ms;
                ASSERT_EQ(timestamp_to_ms_of_day(u), local - d * MS_PER_DAY) << date;
            }
        }
        if (gap) ++gap_days_per_year[date / 10000];
    }
    ASSERT_EQ(gap_days_per_year.size(), 201u);
    for (const auto& [year, days] : gap_days_per_year) EXPECT_EQ(days, 1) << year;
}

}  // namespace
