/*
 * Runs the sleeps poller and acker against a real Postgres table. The tests insert rows, raise
 * demand through a registry handle, and check which promise ids come back or which rows remain.
 * Handles, registrars and senders are dropped at chosen points, because the loops end only when
 * those are gone or a poll fails.
 */
#include "test_support.hpp"

#include <trelvon/sleep_reconciler/poller.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace trelvon::sleep_reconciler {
namespace {

using Ids = std::vector<std::uint64_t>;

class SleepPollerTest : public pinning_testing::PinningPgTest {
 protected:
  // wake_at is spliced in as an SQL expression, not a quoted value, so callers can write times
  // relative to the database's NOW().
  void add_sleep(const ids::InstanceId& vm, std::uint64_t promise, const std::string& wake_at) {
    exec(
        fmt::format("INSERT INTO sleep_requests (vm_id, promise_state_id, effect_number, wake_at) "
                    "VALUES ('{}'::uuid, {}, {}, {})",
                    vm.to_string(), promise, promise, wake_at));
  }
};

// A due sleep is delivered; a future one only once due, at the next pass after the interval;
// the poller ends when the registry's last handle is gone.
TEST_F(SleepPollerTest, DueSleepsAreDeliveredAndFutureOnesOnceDueAtTheNextInterval) {
  // Drives only the pause between passes. Whether a sleep is due depends on the database's clock,
  // so the test changes the row as well as advancing this clock.
  task_kit::ManualClock clock;
  auto [tx, rx] = task_kit::unbounded_queue<SleepKey>();
  auto reg = promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  // Optional so that reset() can drop it before the poller is joined; the registrar goes first,
  // leaving this as the last handle.
  std::optional<SettlementsHandle> handle(reg.registrar.subscribe(vm));
  { auto registrar = std::move(reg.registrar); }
  add_sleep(vm, 1, "NOW() - interval '1 second'");
  add_sleep(vm, 2, "NOW() + interval '1 hour'");
  tl::expected<void, poller::Error> ended;
  auto poller = task_kit::Thread::spawn({"poller"}, [&, driver = std::move(reg.driver)]() mutable {
    ended = poller::run(std::move(driver), backend(), std::chrono::milliseconds(250), clock);
  });
  ASSERT_TRUE(poller.has_value());

  auto first = handle->wait(Ids{1, 2}, task_kit::CancellationToken{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Ids{1}));

  exec(
      fmt::format("UPDATE sleep_requests SET wake_at = NOW() - interval '1 second' "
                  "WHERE vm_id = '{}'::uuid AND promise_state_id = 2",
                  vm.to_string()));
  std::optional<
      tl::expected<std::vector<std::uint64_t>, promise_settlement_demand_registry::WaitError>>
      second;
  std::atomic<bool> settled = false;
  auto vm_thread = task_kit::Thread::spawn({"vm"}, [&] {
    second = handle->wait(Ids{2}, task_kit::CancellationToken{});
    settled = true;
  });
  ASSERT_TRUE(vm_thread.has_value());
  // Each pass with demand ends in a pause on the clock: move time until the sleep is delivered.
  for (int pass = 0; pass < 1000 && !settled.load(); ++pass) {
    // Advances only once the poller is parked on the clock; 250 ms matches the interval given to
    // run, so one step ends one pause.
    if (clock.wait_for_parked(1, std::chrono::milliseconds(50))) {
      clock.advance(std::chrono::milliseconds(250));
    }
  }
  vm_thread->join();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, (Ids{2}));
  // Must come before the join: the poller returns only after the registry closes.
  handle.reset();
  poller->join();
  EXPECT_TRUE(ended.has_value());
}

TEST_F(SleepPollerTest, AFutureSleepIsNotDelivered) {
  auto [tx, rx] = task_kit::unbounded_queue<SleepKey>();
  auto reg = promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  auto handle = reg.registrar.subscribe(vm);
  add_sleep(vm, 1, "NOW() + interval '1 hour'");
  auto none = handle.examine(Ids{1});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // True proves the pass had demand, raised by the examine above; without demand the empty result
  // below would show nothing.
  ASSERT_TRUE(poller::poll_once(reg.driver, backend()).value());
  auto still = handle.examine(Ids{1});
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
}

TEST_F(SleepPollerTest, AFailingPollEndsThePollerAndTheAckerDeletesAcknowledgedRows) {
  auto [tx, rx] = task_kit::unbounded_queue<SleepKey>();
  auto reg = promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(tx);
  { auto sender = std::move(tx); }
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::optional<SettlementsHandle> handle(reg.registrar.subscribe(vm));
  add_sleep(vm, 1, "NOW()");
  add_sleep(vm, 2, "NOW()");
  handle->ack(1).acknowledge_promise_settlement();
  (void)handle->examine(Ids{3});
  // The demand for 3 makes the pass reach the database, where the missing table fails it; with no
  // demand run would wait instead of returning.
  exec("ALTER TABLE sleep_requests RENAME TO sleep_requests_away");
  auto ended = poller::run(std::move(reg.driver), backend(), std::chrono::milliseconds(250));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message().rfind("polling due sleeps: database error: ", 0), 0u);
  exec("ALTER TABLE sleep_requests_away RENAME TO sleep_requests");
  handle.reset();
  { auto registrar = std::move(reg.registrar); }
  // Nothing cancels this token, so the handle, registrar and sender are dropped beforehand to let
  // the queue end.
  acker::run(rx, backend(), task_kit::CancellationToken{}, std::chrono::seconds(1));
  // Row 2 was due as well but never acknowledged, so it stays.
  EXPECT_EQ(scalar("SELECT string_agg(promise_state_id::text, ',') FROM sleep_requests"), "2");
}

}  // namespace
}  // namespace trelvon::sleep_reconciler
