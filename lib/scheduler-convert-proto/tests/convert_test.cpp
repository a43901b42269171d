/*
 * Checks the converter with tables of cases and with single values: the refusal texts, the order
 * in which faults are found, the largest accepted values and instants before the epoch. In both
 * tables an empty message marks a case that must be accepted, and SCOPED_TRACE names the case that
 * fails. The limits inside the expected texts are written out in digits, so a changed limit or
 * wording in the converter shows up here.
 */
#include <trelvon/proto/messages.pb.h>
#include <trelvon/scheduler_convert_proto/convert.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace trelvon::scheduler_convert_proto {
namespace {

using scheduler_core::CronExpression;
using scheduler_core::IntervalSeconds;
using scheduler_core::Schedule;

TEST(ToStored, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* name;
    std::function<void(messages::ScheduleDefinition&)> fill;
    std::string message;  // empty: accepted
  };
  // Reaches all six refusals of to_stored, and also both upper limits themselves, which pass
  // because the converter compares with > and not >=.
  const Case cases[] = {
      {"nothing set", [](auto&) {}, "the schedule definition has no cron expression or interval"},
      {"zero interval", [](auto& d) { d.set_interval_seconds(0); },
       "interval must be positive, got 0"},
      {"negative interval", [](auto& d) { d.set_interval_seconds(-5); },
       "interval must be positive, got -5"},
      {"interval before jitter",
       [](auto& d) {
         // Both fields are wrong; the expected text shows that the schedule is checked before the
         // jitter.
         d.set_interval_seconds(0);
         d.set_jitter_seconds(-1);
       },
       "interval must be positive, got 0"},
      {"negative jitter",
       [](auto& d) {
         d.set_interval_seconds(60);
         d.set_jitter_seconds(-1);
       },
       "jitter must be non-negative, got -1"},
      {"longest interval", [](auto& d) { d.set_interval_seconds(max_schedule_seconds); }, ""},
      {"interval beyond 100 years", [](auto& d) { d.set_interval_seconds(900000000000); },
       "interval must be at most 3155760000 seconds (100 years), got 900000000000"},
      {"largest jitter",
       [](auto& d) {
         d.set_cron("0 3 * * *");
         d.set_jitter_seconds(max_schedule_seconds);
       },
       ""},
      {"jitter beyond 100 years",
       [](auto& d) {
         d.set_interval_seconds(60);
         d.set_jitter_seconds(10000000000000);
       },
       "jitter must be at most 3155760000 seconds (100 years), got 10000000000000"},
      {"year field", [](auto& d) { d.set_cron("0 0 0 1 1 * 2030"); },
       "invalid cron expression: year field in cron expression \"0 0 0 1 1 * 2030\" is not "
       "supported"},
      {"empty cron", [](auto& d) { d.set_cron(""); }, "invalid cron expression: "},
      {"five fields", [](auto& d) { d.set_cron("*/5 * * * *"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new message for each case, so that no field set by the previous one remains.
    messages::ScheduleDefinition wire;
    c.fill(wire);
    auto stored = Converter::to_stored(wire);
    if (c.message.empty()) {
      EXPECT_TRUE(stored.has_value());
    } else {
      ASSERT_FALSE(stored.has_value());
      // Compares only as many characters as the expected text has. The empty cron case thus fixes
      // the prefix and leaves the parser's reason open.
      EXPECT_EQ(stored.error().message().substr(0, c.message.size()), c.message);
    }
  }
}

TEST(ToStored, CopiesEveryField) {
  messages::ScheduleDefinition wire;
  wire.set_cron("*/5 * * * *");
  wire.set_jitter_seconds(7);
  wire.set_allow_duplicate(true);
  auto stored = Converter::to_stored(wire);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::get<CronExpression>(stored->schedule.value).text(), "*/5 * * * *");
  EXPECT_EQ(stored->jitter_seconds, 7u);
  EXPECT_TRUE(stored->allow_duplicate);

  // Setting the interval clears the cron text, as both belong to one oneof; the jitter of 7 stays.
  // The value is the limit itself, which is still accepted.
  wire.set_interval_seconds(max_schedule_seconds);
  stored = Converter::to_stored(wire);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::get<IntervalSeconds>(stored->schedule.value).value,
            static_cast<std::uint64_t>(max_schedule_seconds));
}

TEST(ToWire, ValuesBeyondTheSignedFieldAreRefused) {
  // 2^63, one more than the largest signed 64-bit value, so big - 1 is the largest that fits.
  constexpr std::uint64_t big = 9223372036854775808ULL;
  struct Case {
    const char* name;
    scheduler_core::ScheduleDefinition stored;
    std::string message;
  };
  // The jitter case has an interval of 1 because the interval is checked first and would otherwise
  // hide the jitter's error.
  const Case cases[] = {
      {"interval",
       {Schedule{IntervalSeconds{big}}, 0, false},
       "interval 9223372036854775808 does not fit the wire field"},
      {"jitter",
       {Schedule{IntervalSeconds{1}}, big, false},
       "jitter 9223372036854775808 does not fit the wire field"},
      {"fits", {Schedule{IntervalSeconds{big - 1}}, big - 1, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages::ScheduleDefinition wire;
    auto ok = Converter::to_wire(c.stored, wire);
    if (c.message.empty()) {
      ASSERT_TRUE(ok.has_value());
      // 9223372036854775807 is far above max_schedule_seconds, yet it goes out: that limit applies
      // only on the way in.
      EXPECT_EQ(wire.interval_seconds(), static_cast<std::int64_t>(big - 1));
      EXPECT_EQ(wire.jitter_seconds(), static_cast<std::int64_t>(big - 1));
      EXPECT_TRUE(wire.allow_duplicate());
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().message(), c.message);
    }
  }
  messages::ScheduleDefinition wire;
  // Covers the cron branch, which the table leaves out: the text must reach the wire as written.
  ASSERT_TRUE(Converter::to_wire({Schedule{*CronExpression::parse("0 0 * * * *")}, 0, false}, wire)
                  .has_value());
  EXPECT_EQ(wire.cron(), "0 0 * * * *");
}

TEST(Status, OnlyOneAndTwoAreStatuses) {
  EXPECT_EQ(Converter::status_from_wire(1), ScheduleStatus::active);
  EXPECT_EQ(Converter::status_from_wire(2), ScheduleStatus::paused);
  // 0 and 3 lie just outside the two valid numbers, and -1 stands for negative input.
  for (int n : {0, 3, -1}) {
    SCOPED_TRACE(n);
    auto s = Converter::status_from_wire(n);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "schedule status is unspecified");
  }
  EXPECT_EQ(Converter::status_to_wire(ScheduleStatus::paused), 2);
}

TEST(WireTime, NanosAreNeverNegative) {
  // 1700000000123457 micros divide into 1700000000 seconds and 123457 micros, which are 123457000
  // nanos.
  EXPECT_EQ(wire_time(timestamp::UtcMicros{1'700'000'000'123'457}),
            (WireTime{1'700'000'000, 123'457'000}));
  // One microsecond before the epoch is second -1 plus 999999 micros; without the borrow it would
  // be 0 seconds and -1000 nanos.
  EXPECT_EQ(wire_time(timestamp::UtcMicros{-1}), (WireTime{-1, 999'999'000}));
  // The boundary itself has no negative remainder and so borrows nothing.
  EXPECT_EQ(wire_time(timestamp::UtcMicros{0}), (WireTime{0, 0}));
}

}  // namespace
}  // namespace trelvon::scheduler_convert_proto
