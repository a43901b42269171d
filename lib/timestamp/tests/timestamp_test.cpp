/*
 * Table-driven tests of the instant text, the range check and the calendar arithmetic. Each row is
 * checked in more than one way, so an error in a conversion shows up against a fixed expected
 * value and not just against its own inverse.
 */
#include <trelvon/timestamp/civil.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvon::timestamp {
namespace {

TEST(Timestamp, RangeCheck) {
  struct Case {
    UtcInstant instant;
    std::string debug;
    bool accepted;
  };
  // The rows sit on both bounds and just outside them: one nanosecond after the maximum, the next
  // whole second, and one second before the minimum. The rest cover the epoch and a fraction that
  // prints as three digits.
  const Case cases[] = {
      {UtcInstant::from_civil(0, 1, 1, 0, 0, 0, 0), "0000-01-01T00:00:00Z", true},
      {UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'000), "9999-12-31T23:59:59.999999Z",
       true},
      {UtcInstant::from_civil(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00Z", true},
      {UtcInstant::from_civil(2024, 2, 29, 13, 5, 9, 120'000'000), "2024-02-29T13:05:09.120Z",
       true},
      {UtcInstant::from_civil(9999, 12, 31, 23, 59, 59, 999'999'001),
       "9999-12-31T23:59:59.999999001Z", false},
      {UtcInstant::from_civil(10000, 1, 1, 0, 0, 0, 0), "+10000-01-01T00:00:00Z", false},
      {UtcInstant::from_civil(-1, 12, 31, 23, 59, 59, 0), "-0001-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.instant.debug(), c.debug);
    auto checked = check_range(c.instant);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // A refused instant must appear in the message exactly as debug() prints it, sign and
      // nine-digit fraction included.
      EXPECT_EQ(
          checked.error().message(),
          "the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, got " +
              c.debug);
    }
  }
  EXPECT_EQ(UtcInstant::from_civil(1970, 1, 2, 0, 0, 1, 0).unix_seconds, 86401);
}

TEST(Civil, DaysWeekdaysAndMonthLengths) {
  struct Case {
    CivilDate date;
    std::int64_t days;
    unsigned weekday;  // 0 is Sunday
    unsigned month_length;
  };
  const std::vector<Case> cases = {
      {{1970, 1, 1}, 0, 4, 31},         {{1969, 12, 31}, -1, 3, 31},
      {{2000, 2, 29}, 11016, 2, 29},   // divisible by 400: leap
      {{1900, 2, 28}, -25509, 3, 28},  // divisible by 100 only: not leap
      {{2024, 2, 29}, 19782, 4, 29},    {{2101, 1, 1}, 47847, 6, 31},
      {{0, 1, 1}, -719528, 6, 31},      {{-1, 12, 31}, -719529, 5, 31},
      {{9999, 12, 31}, 2932896, 5, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.date.year) + "-" + std::to_string(c.date.month) + "-" +
                 std::to_string(c.date.day));
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
    // The reverse conversion is compared with the table's date, so both directions are pinned
    // independently.
    EXPECT_EQ(civil_from_days(c.days), c.date);
    EXPECT_EQ(weekday(c.days), c.weekday);
    EXPECT_EQ(days_in_month(c.date.year, c.date.month), c.month_length);
  }
  // Plain division would give 0 for -1 / 86400; the exact multiple -86400 must stay at -1 and not
  // drop to -2.
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(86399, 86400), 0);
  EXPECT_EQ(floor_div(-86400, 86400), -1);
}

}  // namespace
}  // namespace trelvon::timestamp
