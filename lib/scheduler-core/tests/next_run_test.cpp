/*
 * Checks compute_next_run against instants worked out by hand. Tables of fixed inputs cover
 * interval and cron schedules that succeed, find nothing or fail, and two loops of repeated draws
 * cover jitter. The result has two layers, an error or an optional instant, and the tests unwrap
 * them in that order. Since jitter is random, the last two tests check each draw and then that the
 * extremes were met.
 */
#include <trelvon/scheduler_core/next_run.hpp>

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

// value() throws if the text does not parse, so a mistyped expression fails the test that uses it
// instead of yielding a schedule.
CronExpression cron(std::string text) {
  return CronExpression::parse(std::move(text)).value();
}

ScheduleDefinition every(std::uint64_t seconds, std::uint64_t jitter = 0) {
  return ScheduleDefinition{Schedule{IntervalSeconds{seconds}}, jitter, false};
}

TEST(ComputeNextRun, WithoutJitter) {
  struct Case {
    std::string_view what;
    ScheduleDefinition definition;
    UtcMicros after;
    std::optional<UtcMicros> next;
  };
  // Dividing by 1'000'000 turns the largest microsecond count into whole seconds, 9223372036854;
  // multiplied back that is 9223372036854000000, the furthest whole second that still fits.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"interval of one second", every(1), at(2026, 5, 1, 12), at(2026, 5, 1, 12, 0, 1)},
      {"interval of a day", every(86400), at(2026, 5, 1, 12, 0, 0, 250),
       at(2026, 5, 2, 12, 0, 0, 250)},
      {"interval of zero", every(0), at(2026, 5, 1, 12), at(2026, 5, 1, 12)},
      {"the largest interval that fits", every(max / 1'000'000), UtcMicros{0},
       UtcMicros{max / 1'000'000 * 1'000'000}},
      {"an interval up to the last microsecond", every(1), UtcMicros{max - 1'000'000},
       UtcMicros{max}},
      {"cron", ScheduleDefinition{Schedule{cron("*/5 * * * *")}, 0, true}, at(2026, 5, 1, 12, 1),
       at(2026, 5, 1, 12, 5)},
      {"cron without occurrences", ScheduleDefinition{Schedule{cron("0 0 0 31 2 *")}, 5, false},
       at(2026, 5, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = compute_next_run(c.definition, c.after);
    // An error and an empty optional are different outcomes: 31 February never occurs and gives
    // success with no instant, so presence is compared before the value is read.
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_EQ(next->has_value(), c.next.has_value());
    if (c.next) {
      EXPECT_EQ((*next)->micros, c.next->micros) << iso(**next);
    }
  }
}

TEST(ComputeNextRun, Errors) {
  struct Case {
    std::string_view what;
    ScheduleDefinition definition;
    UtcMicros after;
    std::string_view message;
  };
  const std::string_view beyond = "the next run is beyond the representable time range";
  // In the horizon case, 29 February after 1 March 2096 next comes in 2104, as 2100 is not a leap
  // year. The date exists but lies past the horizon, hence an error and not the empty result of 31
  // February.
  const Case cases[] = {
      {"interval past the arithmetic's limit", every(max_offset_seconds + 1), UtcMicros{0}, beyond},
      {"largest interval", every(std::numeric_limits<std::uint64_t>::max()), UtcMicros{0}, beyond},
      {"interval at the limit", every(max_offset_seconds), UtcMicros{0}, beyond},
      {"sum overflows", every(std::numeric_limits<std::int64_t>::max() / 1'000'000), at(2026, 1, 1),
       beyond},
      {"one second too far", every(1), UtcMicros{std::numeric_limits<std::int64_t>::max()}, beyond},
      {"horizon", ScheduleDefinition{Schedule{cron("0 0 0 29 2 *")}, 0, false}, at(2096, 3, 1),
       "cron evaluation horizon: no occurrence of \"0 0 0 29 2 *\" within the cron evaluation "
       "horizon (through year 2100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto next = compute_next_run(c.definition, c.after);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), c.message);
  }
  // Index 5 is the horizon case, so the table's order matters here.
  auto horizon = compute_next_run(cases[5].definition, cases[5].after);
  ASSERT_FALSE(horizon);
  EXPECT_EQ(horizon.error().causes(),
            std::vector<std::string>{
                "no occurrence of \"0 0 0 29 2 *\" within the cron evaluation horizon "
                "(through year 2100)"});
  EXPECT_EQ(horizon.error().debug(), "Horizon(CronHorizonError { expression: \"0 0 0 29 2 *\" })");
}

TEST(ComputeNextRun, JitterStaysWithinItsBoundInWholeSeconds) {
  const UtcMicros after = at(2026, 5, 1, 12);
  const UtcMicros base = at(2026, 5, 1, 12, 0, 1);
  bool saw_low = false;
  bool saw_high = false;
  for (int k = 0; k < 2000; ++k) {
    // The jitter is added to the one-second interval, so the result lies from 1 to 11 seconds
    // after `after`.
    auto next = compute_next_run(every(1, 10), after);
    ASSERT_TRUE(next && *next);
    const std::int64_t delay = (*next)->micros - base.micros;
    ASSERT_GE(delay, 0);
    ASSERT_LE(delay, 10'000'000);
    ASSERT_EQ(delay % 1'000'000, 0);
    saw_low = saw_low || delay == 0;
    saw_high = saw_high || delay == 10'000'000;
  }
  EXPECT_TRUE(saw_low);   // both bounds are inclusive
  EXPECT_TRUE(saw_high);  // (each missed with probability (10/11)^2000)
}

TEST(ComputeNextRun, JitterPastTheRangeFailsOnlyWhenDrawn) {
  // The base is half a second short of the largest instant: a delay of 0 keeps it, 1 overflows.
  const UtcMicros after{std::numeric_limits<std::int64_t>::max() - 1'500'000};
  bool saw_base = false;
  bool saw_error = false;
  for (int k = 0; k < 200; ++k) {
    auto next = compute_next_run(every(1, 1), after);
    if (next) {
      ASSERT_TRUE(*next);
      EXPECT_EQ((*next)->micros, after.micros + 1'000'000);
      saw_base = true;
    } else {
      EXPECT_EQ(next.error().message(), "the next run is beyond the representable time range");
      saw_error = true;
    }
  }
  // Seeing both outcomes shows that the range is checked on the delay that was drawn and not on
  // the jitter's bound.
  EXPECT_TRUE(saw_base);
  EXPECT_TRUE(saw_error);
}

}  // namespace
}  // namespace trelvon::scheduler_core
