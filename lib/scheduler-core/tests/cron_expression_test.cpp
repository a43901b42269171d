/*
 * Checks cron expressions from the outside: what is accepted, the exact error texts, the next
 * occurrence and the horizon error. Each test walks a table of rows, and SCOPED_TRACE puts the
 * row's text or title into a failure report. A failed ASSERT ends the whole test, so later rows do
 * not run, while a failed EXPECT lets the loop go on.
 */
#include <trelvon/scheduler_core/cron_expression.hpp>

#include "test_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace trelvon::scheduler_core {
namespace {

using testing::at;
using testing::iso;

// Rows with six fields come back from normalize() as they were, and rows with five gain `0 ` in
// front. Nothing is trimmed or collapsed: the row with two leading spaces ends up with three after
// the added 0.
TEST(CronExpression, AcceptsAndNormalises) {
  struct Case {
    std::string_view text;
    std::string_view normalised;
  };
  const Case cases[] = {
      {"*/5 * * * *", "0 */5 * * * *"},
      {"*/5 * * * * *", "*/5 * * * * *"},
      {"  0\t12  * * 1-5  ", "0   0\t12  * * 1-5  "},
      {"0\u00a012 * * MON", "0 0\u00a012 * * MON"},  // no-break space separates fields
      {"0 0 9-17/2 1,15,31 * *", "0 0 9-17/2 1,15,31 * *"},
      {"0 30 9 * jan-MAR mon-fri", "0 30 9 * jan-MAR mon-fri"},
      {"59 59 23 31 12 7", "59 59 23 31 12 7"},
      {"0 5/15 * * * *", "0 5/15 * * * *"},
      {"0 0 0 * * SUN,sat", "0 0 0 * * SUN,sat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize(c.text), c.normalised);
    auto e = CronExpression::parse(std::string{c.text});
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->text(), c.text);  // kept as written
  }
}

// The same texts surface again in msgpack decode errors, so a change of wording shows there too.
TEST(CronExpression, RejectsWithExactMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
    bool year_field;
  };
  // Seven or more fields are refused before any is read, so the row with `"x"` and 9 reports the
  // year field; its message shows the quotes and line break escaped. `* * * 13 *` has five fields,
  // so the added seconds field makes 13 the month, yet the message quotes the text without it.
  // `99999999999` does not fit `unsigned` and is still reported as out of range. `MONDAY` fails
  // because names are matched at exactly three letters.
  const Case cases[] = {
      {"0 0 0 1 1 * 2030", R"(year field in cron expression "0 0 0 1 1 * 2030" is not supported)",
       true},
      {"0 0 0 1 1 * \"x\"\n 9",
       R"(year field in cron expression "0 0 0 1 1 * \"x\"\n 9" is not supported)", true},
      {"",
       R"(invalid cron expression "": expected 6 fields (seconds minutes hours )"
       R"(day-of-month month day-of-week), found 0)",
       false},
      {"* * *",
       R"(invalid cron expression "* * *": expected 6 fields (seconds minutes hours )"
       R"(day-of-month month day-of-week), found 3)",
       false},
      {"60 * * * * *",
       R"(invalid cron expression "60 * * * * *": seconds field: value 60 is out of range 0-59)",
       false},
      {"* * * 13 *",
       R"(invalid cron expression "* * * 13 *": month field: value 13 is out of range 1-12)",
       false},
      {"* * 24 * * *",
       R"(invalid cron expression "* * 24 * * *": hours field: value 24 is out of range 0-23)",
       false},
      {"* * * 0 * *",
       R"(invalid cron expression "* * * 0 * *": day-of-month field: value 0 is out of range 1-31)",
       false},
      {"* * * * * 8",
       R"(invalid cron expression "* * * * * 8": day-of-week field: value 8 is out of range 0-7)",
       false},
      {"99999999999 * * * * *",
       R"(invalid cron expression "99999999999 * * * * *": seconds field: value 99999999999 )"
       R"(is out of range 0-59)",
       false},
      {"*/0 * * * *",
       R"(invalid cron expression "*/0 * * * *": minutes field: invalid step `0` (a whole )"
       R"(number of at least 1))",
       false},
      {"1/ * * * * *",
       R"(invalid cron expression "1/ * * * * *": seconds field: invalid step `` (a whole )"
       R"(number of at least 1))",
       false},
      {"*/5/2 * * * * *",
       R"(invalid cron expression "*/5/2 * * * * *": seconds field: invalid step `5/2` (a whole )"
       R"(number of at least 1))",
       false},
      {"5-2 * * * * *",
       R"(invalid cron expression "5-2 * * * * *": seconds field: range 5-2 starts after its end)",
       false},
      {"1,,2 * * * * *",
       R"(invalid cron expression "1,,2 * * * * *": seconds field: empty element in `1,,2`)",
       false},
      {"x * * * * *", R"(invalid cron expression "x * * * * *": seconds field: invalid value `x`)",
       false},
      {"* * * * FOO *",
       R"(invalid cron expression "* * * * FOO *": month field: invalid value `FOO`)", false},
      {"* * * * * MON-",
       R"(invalid cron expression "* * * * * MON-": day-of-week field: missing value)", false},
      {"* * * 1 JAN MONDAY",
       R"(invalid cron expression "* * * 1 JAN MONDAY": day-of-week field: invalid value `MONDAY`)",
       false},
      {"0 0 9-17/2 1,15,L31 * *",
       R"(invalid cron expression "0 0 9-17/2 1,15,L31 * *": day-of-month field: invalid value )"
       R"(`L31`)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = CronExpression::parse(std::string{c.text});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(std::holds_alternative<ParseCronExpressionError::YearField>(e.error().error),
              c.year_field);
  }
}

TEST(CronExpression, NextOccurrence) {
  struct Case {
    std::string_view what;
    std::string_view text;
    UtcMicros after;
    std::optional<UtcMicros> next;  // none: no occurrence at all
  };
  const Case cases[] = {
      {"five fields fire at second 0", "*/5 * * * *", at(2026, 3, 1, 10, 2, 30),
       at(2026, 3, 1, 10, 5, 0)},
      {"a match is not its own successor", "*/5 * * * *", at(2026, 3, 1, 10, 5, 0),
       at(2026, 3, 1, 10, 10, 0)},
      {"just before a match", "*/5 * * * *", at(2026, 3, 1, 10, 4, 59, 999'999),
       at(2026, 3, 1, 10, 5, 0)},
      {"a fraction of a second", "* * * * * *", at(2026, 3, 1, 12, 0, 0, 500'000),
       at(2026, 3, 1, 12, 0, 1)},
      {"hour carries into the next day", "0 0 * * * *", at(2026, 3, 1, 23, 0, 0),
       at(2026, 3, 2, 0, 0, 0)},
      {"end of a 31-day month", "0 0 0 * * *", at(2026, 1, 31), at(2026, 2, 1)},
      {"end of February in a common year", "0 0 0 * * *", at(2026, 2, 28), at(2026, 3, 1)},
      {"end of the year", "0 0 0 1 1 *", at(2026, 6, 1), at(2027, 1, 1)},
      {"the 31st skips shorter months", "0 0 0 31 * *", at(2026, 4, 1), at(2026, 5, 31)},
      {"29 February waits for a leap year", "0 0 12 29 2 *", at(2025, 3, 1), at(2028, 2, 29, 12)},
      {"2000 is a leap year", "0 0 0 29 2 *", at(1999, 1, 1), at(2000, 2, 29)},
      {"weekday only: Monday after a Thursday", "0 0 0 * * MON", at(2026, 1, 1), at(2026, 1, 5)},
      {"weekday 7 is Sunday", "0 0 0 * * 7", at(2026, 1, 1), at(2026, 1, 4)},
      {"weekday 0 is Sunday", "0 0 0 * * 0", at(2026, 1, 1), at(2026, 1, 4)},
      {"both day fields restricted: either matches", "0 0 0 13 * FRI", at(2026, 1, 1),
       at(2026, 1, 2)},
      {"both day fields restricted: the day of month matches first", "0 0 0 13 * FRI",
       at(2026, 1, 9), at(2026, 1, 13)},
      {"a starred day of month: both must match", "0 0 0 */2 * MON", at(2026, 1, 6),
       at(2026, 1, 19)},
      {"names, ranges and a year carry", "0 30 9 * jan-mar mon-fri", at(2026, 3, 31, 10),
       at(2027, 1, 1, 9, 30)},
      {"steps from a start value", "0 5/20 * * * *", at(2026, 1, 1, 0, 45), at(2026, 1, 1, 1, 5)},
      {"a huge step keeps only the start", "0 7/4294967295 * * * *", at(2026, 1, 1, 0, 8),
       at(2026, 1, 1, 1, 7)},
      {"before 1970", "0 0 0 1 1 *", at(1969, 6, 1), at(1970, 1, 1)},
      {"a fraction before 1970", "* * * * * *", at(1969, 12, 31, 23, 59, 59, 500'000),
       at(1970, 1, 1)},
      {"the last second of the horizon", "* * * * * *", at(2100, 12, 31, 23, 59, 58),
       at(2100, 12, 31, 23, 59, 59)},
      {"31 February never comes", "0 0 0 31 2 *", at(2026, 1, 1), std::nullopt},
      {"30 February never comes", "0 0 0 30 2 *", at(2026, 1, 1), std::nullopt},
      {"never, from the earliest instant", "0 0 0 31 2 *",
       UtcMicros{std::numeric_limits<std::int64_t>::min()}, std::nullopt},
      {"never, from after the horizon", "0 0 0 31 2 *", at(2200, 1, 1), std::nullopt},
  };
  // The earliest 64-bit instant lies so far back that, for 31 February, the 400-year limit ends
  // the search rather than the year 2100. From 2200 the first search stops at once and the second,
  // from 1970, also finds nothing, so that row expects an empty optional and not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = CronExpression::parse(std::string{c.text});
    ASSERT_TRUE(e) << e.error().message();
    auto next = e->next_occurrence_after(c.after);
    ASSERT_TRUE(next) << next.error().message();
    // Presence is compared first, so the double dereference below is reached only when both sides
    // hold a value.
    ASSERT_EQ(next->has_value(), c.next.has_value());
    if (c.next) {
      EXPECT_EQ(iso(**next), iso(*c.next));
    }
  }
}

// These expressions do match some instants, only none between `after` and the end of 2100, which
// must give an error and not an empty optional.
TEST(CronExpression, HorizonError) {
  struct Case {
    std::string_view text;
    UtcMicros after;
  };
  // After February 2096 the next 29 February is in 2104, past the horizon. The second row asks
  // from the last second of 2100, so the search would start exactly at the horizon and gives up
  // before looking at a field. The largest instant is divided down to seconds before 1 is added,
  // so it does not overflow.
  const Case cases[] = {
      {"0 0 0 29 2 *", at(2096, 3, 1)},  // 2100 is not a leap year
      {"* * * * * *", at(2100, 12, 31, 23, 59, 59)},
      {"* * * * * *", UtcMicros{std::numeric_limits<std::int64_t>::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = CronExpression::parse(std::string{c.text});
    ASSERT_TRUE(e);
    auto next = e->next_occurrence_after(c.after);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(),
              "no occurrence of \"" + std::string{c.text} +
                  "\" within the cron evaluation horizon (through year 2100)");
  }
}

}  // namespace
}  // namespace trelvon::scheduler_core
