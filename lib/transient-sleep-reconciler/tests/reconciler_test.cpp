/*
 * Checks the deadline arithmetic on its own, then drives both halves together through record,
 * take_elapsed and acknowledge. Time comes from a ManualClock that the tests advance themselves,
 * so nothing really waits and each batch can be compared exactly by promise id.
 */
#include <trelvon/transient_sleep_reconciler/reconciler.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace trelvon::transient_sleep_reconciler {
namespace {

using namespace std::chrono_literals;
using task_kit::ManualClock;

NonZeroDuration secs(std::uint64_t s) {
  return *NonZeroDuration::make(s, 0);
}

std::vector<std::uint64_t> ids_of(const std::vector<vm_driver::PromiseSettlement>& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& s : batch) out.push_back(s.promise_state_id.value);
  return out;
}

TEST(SleepDeadline, AddsTheDurationAndSaturatesInsteadOfWrapping) {
  struct Case {
    const char* name;
    std::uint64_t secs;
    std::uint64_t nanos;
    bool saturates;
  };
  // The rows lie on both sides of the limit: a century is 3153600000 seconds, well under the
  // 9223372036 that nanosecond ticks can hold, while 9223372037 is over it. The ull suffix keeps
  // the product out of int, which it would overflow.
  const Case cases[] = {
      {"two seconds", 2, 0, false},
      {"sub-second", 0, 250'000'000, false},
      {"largest whole seconds", std::numeric_limits<std::uint64_t>::max(), 999'999'999, true},
      {"just past the nanosecond range", 9'223'372'037, 0, true},
      {"a century", 100ull * 365 * 24 * 3600, 0, false},
  };
  const TimePoint now = ManualClock{}.now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = *NonZeroDuration::make(c.secs, c.nanos);
    const TimePoint deadline = sleep_deadline(now, d);
    EXPECT_GT(deadline, now);
    if (c.saturates) {
      EXPECT_EQ(deadline, TimePoint::max());
    } else {
      EXPECT_EQ(deadline - now, std::chrono::duration_cast<task_kit::Duration>(d.to_std()));
    }
  }
}

TEST(Reconciler, SkipSleepShortensOnlySkippableSleeps) {
  struct Case {
    const char* name;
    bool skip_sleep;
    bool skip_allowed;
    bool elapsed_at_once;
  };
  const Case cases[] = {
      {"skip requested, sleep skippable", true, true, true},
      {"skip requested, sleep unskippable", true, false, false},
      {"no skip requested", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the two halves, which keep a pointer to it, so that it is destroyed after
    // them.
    ManualClock clock;
    auto [handler, poller] = make_reconciler(c.skip_sleep, clock);
    handler.record(PromiseStateId{1}, secs(3600), c.skip_allowed);
    EXPECT_EQ(poller.take_elapsed().size(), c.elapsed_at_once ? 1u : 0u);
    if (!c.elapsed_at_once) {
      // Advances by exactly the sleep's length: a deadline equal to the current time counts as
      // elapsed.
      clock.advance(3600s);
      EXPECT_EQ(ids_of(poller.take_elapsed()), std::vector<std::uint64_t>{1});
    }
  }
}

TEST(Reconciler, DuplicateRecordBeforeAckGivesOneSettlementAndAckAllowsItAgain) {
  ManualClock clock;
  // Skipping makes each deadline the current time, so the clock does not have to move in this
  // test.
  auto [handler, poller] = make_reconciler(true, clock);
  handler.record(PromiseStateId{7}, secs(1), true);
  handler.record(PromiseStateId{7}, secs(1), true);
  auto batch = poller.take_elapsed();
  ASSERT_EQ(ids_of(batch), std::vector<std::uint64_t>{7});
  // Still in the set until acknowledged: a new record is ignored.
  handler.record(PromiseStateId{7}, secs(1), true);
  EXPECT_TRUE(poller.take_elapsed().empty());
  batch[0].ack->acknowledge();
  handler.record(PromiseStateId{7}, secs(1), true);
  EXPECT_EQ(ids_of(poller.take_elapsed()), std::vector<std::uint64_t>{7});
}

TEST(Reconciler, SettlesByDeadlineThenRecordingOrder) {
  ManualClock clock;
  auto [handler, poller] = make_reconciler(false, clock);
  // Recorded out of deadline order, with 20 and 21 sharing the two-second deadline. At two seconds
  // the batch is 10, 20, 21, and 30 follows at three.
  handler.record(PromiseStateId{30}, secs(3), true);
  handler.record(PromiseStateId{10}, secs(1), true);
  handler.record(PromiseStateId{20}, secs(2), true);
  handler.record(PromiseStateId{21}, secs(2), true);
  EXPECT_TRUE(poller.take_elapsed().empty());
  clock.advance(2s);
  EXPECT_EQ(ids_of(poller.take_elapsed()), (std::vector<std::uint64_t>{10, 20, 21}));
  clock.advance(1s);
  EXPECT_EQ(ids_of(poller.take_elapsed()), std::vector<std::uint64_t>{30});
}

}  // namespace
}  // namespace trelvon::transient_sleep_reconciler
