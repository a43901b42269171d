/*
 * These tests drive `acker::run`, the loop that takes keys from a queue and passes them in batches
 * to a delete callback. The callbacks record the batches they get and fail on request, so the
 * tests can check batch sizes, pacing, retries and shutdown. Apart from the batch test, the loop
 * runs on its own thread against a `ManualClock`: the test waits until that thread is parked on
 * the clock, then advances it. Dropping the sender ends the loop in the first three tests, a
 * cancelled token in the last.
 */
#include "test_key.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/promise_settlement_demand_registry/acker.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace trelvon::promise_settlement_demand_registry {
namespace {

using testing::Key;

struct FakeError {
  // This text is expected inside the retry log line, which is how the test knows the error was
  // logged.
  std::string debug() const { return "DatabaseFailure(down)"; }
};

// Captures log output for as long as it lives. The sink holds `this`, so the destructor must
// detach it before the members go away, and the mutex is needed because the acker thread logs
// while the test thread reads.
class LogLines {
 public:
  LogLines() {
    log::set_filter_for_testing(*log::Filter::parse("debug"));
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{});
  }
  std::vector<std::string> with(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Acker, DeletesQueuedKeysInBatchesOfAtMost1024AndEndsWhenTheQueueCloses) {
  auto [tx, rx] = task_kit::unbounded_queue<Key>();
  const auto vm = ids::InstanceId::new_uuid_v4();
  // The whole backlog is queued before the loop starts, which makes the split predictable: 2500 =
  // 1024 + 1024 + 452.
  for (std::uint64_t p = 0; p < 2500; ++p) ASSERT_TRUE(tx.try_send(Key{vm, p}).has_value());
  { auto gone = std::move(tx); }
  std::vector<std::size_t> batches;
  // Runs on the test's own thread and can return only because the sender is already gone.
  acker::run(
      rx,
      [&](std::span<const Key> keys) -> tl::expected<void, FakeError> {
        batches.push_back(keys.size());
        return {};
      },
      task_kit::CancellationToken{}, std::chrono::seconds(1));
  EXPECT_EQ(batches, (std::vector<std::size_t>{1024, 1024, 452}));
}

// Keys acknowledged within the pace of the last delete wait for it and go in one delete; the
// first key after a pause is deleted at once.
TEST(Acker, DeletesStartAPaceApartUnderLoadAndAtOnceAfterAPause) {
  task_kit::ManualClock clock;
  auto [tx, rx] = task_kit::unbounded_queue<Key>();
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<Key>> deletes;
  // Waits in real time, not on the manual clock, and returns false after ten seconds so that a
  // stuck acker fails the test instead of hanging it.
  const auto deleted = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return deletes.size() >= n; });
  };
  auto t = task_kit::Thread::spawn({"acker"}, [&, rx = std::move(rx)]() mutable {
    acker::run(
        rx,
        [&](std::span<const Key> keys) -> tl::expected<void, FakeError> {
          std::lock_guard lock(mutex);
          deletes.emplace_back(keys.begin(), keys.end());
          changed.notify_all();
          return {};
        },
        task_kit::CancellationToken{}, std::chrono::seconds(1), clock);
  });
  ASSERT_TRUE(t.has_value());

  ASSERT_TRUE(tx.try_send(Key{vm, 1}).has_value());
  ASSERT_TRUE(deleted(1)) << "the first key goes at once";
  ASSERT_TRUE(tx.try_send(Key{vm, 2}).has_value());
  ASSERT_TRUE(tx.try_send(Key{vm, 3}).has_value());
  // Both keys are in the queue before the clock moves, so a single delete is expected to carry
  // them.
  ASSERT_TRUE(clock.wait_for_parked(1)) << "the next delete waits for the pace";
  clock.advance(acker::pace);
  ASSERT_TRUE(deleted(2));
  clock.advance(std::chrono::seconds(1));
  // No clock advance follows this send, so the delete must happen without any pacing wait.
  ASSERT_TRUE(tx.try_send(Key{vm, 4}).has_value());
  ASSERT_TRUE(deleted(3)) << "a key after a pause goes at once";
  { auto gone = std::move(tx); }
  t->join();
  EXPECT_EQ(deletes,
            (std::vector<std::vector<Key>>{{Key{vm, 1}}, {Key{vm, 2}, Key{vm, 3}}, {Key{vm, 4}}}));
}

TEST(Acker, RetriesAFailingDeleteWithDoublingBackOffAndTheSameKeys) {
  LogLines logs;
  task_kit::ManualClock clock;
  auto [tx, rx] = task_kit::unbounded_queue<Key>();
  const auto vm = ids::InstanceId::new_uuid_v4();
  ASSERT_TRUE(tx.try_send(Key{vm, 1}).has_value());
  ASSERT_TRUE(tx.try_send(Key{vm, 2}).has_value());
  // Needs no lock: only the acker thread writes it, and the test reads it after the join.
  std::vector<std::vector<Key>> attempts;
  constexpr int failures = 8;
  auto t = task_kit::Thread::spawn({"acker"}, [&, rx = std::move(rx)]() mutable {
    acker::run(
        rx,
        [&](std::span<const Key> keys) -> tl::expected<void, FakeError> {
          attempts.emplace_back(keys.begin(), keys.end());
          // The attempt is recorded first, so attempts 1 to 8 fail and the ninth succeeds.
          if (attempts.size() <= failures) return tl::unexpected(FakeError{});
          return {};
        },
        task_kit::CancellationToken{}, std::chrono::seconds(1), clock);
  });
  ASSERT_TRUE(t.has_value());
  for (int i = 0; i < failures; ++i) {
    ASSERT_TRUE(clock.wait_for_parked(1));
    // One second covers even the longest expected back-off, so each advance releases exactly one
    // retry.
    clock.advance(std::chrono::seconds(1));
  }
  { auto gone = std::move(tx); }
  t->join();
  ASSERT_EQ(attempts.size(), failures + 1u);
  for (const auto& a : attempts) EXPECT_EQ(a, (std::vector<Key>{Key{vm, 1}, Key{vm, 2}}));
  const auto events = logs.with("acking settlements failed; retrying");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(failures));
  // Doubling from 25ms reaches 800ms at the sixth failure; the next step would be 1600ms, so it is
  // held at 1s from there on.
  const std::vector<std::string> backoffs{"25ms",  "50ms",  "100ms", "200ms",
                                          "400ms", "800ms", "1s",    "1s"};
  for (std::size_t i = 0; i < backoffs.size(); ++i) {
    SCOPED_TRACE(events[i]);
    EXPECT_NE(events[i].find("backoff=" + backoffs[i]), std::string::npos);
    EXPECT_NE(events[i].find("DatabaseFailure(down)"), std::string::npos);
  }
}

TEST(Acker, GivesUpWithinTheGracePeriodOnceShutdownIsRequested) {
  LogLines logs;
  task_kit::ManualClock clock;
  auto [tx, rx] = task_kit::unbounded_queue<Key>();
  ASSERT_TRUE(tx.try_send(Key{ids::InstanceId::new_uuid_v4(), 1}).has_value());
  task_kit::CancellationToken stop;
  int attempts = 0;
  auto t = task_kit::Thread::spawn({"acker"}, [&, rx = std::move(rx)]() mutable {
    acker::run(
        rx,
        [&](std::span<const Key>) -> tl::expected<void, FakeError> {
          ++attempts;
          return tl::unexpected(FakeError{});
        },
        stop, std::chrono::seconds(2), clock);
  });
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(clock.wait_for_parked(1));
  stop.cancel();  // the sender stays alive: only the grace period can end the loop
  for (int i = 0; i < 10 && !logs.with("acker stopping").size(); ++i) {
    // The loop may log its end and never park again, so this wait is short and a timeout goes back
    // to check the log.
    if (!clock.wait_for_parked(1, std::chrono::milliseconds(200))) continue;
    clock.advance(std::chrono::seconds(1));
  }
  t->join();
  EXPECT_EQ(logs.with("acker stopping with settlements left unacknowledged").size(), 1u);
  // The first delete plus at least one retry, so a failure alone does not end the loop.
  EXPECT_GE(attempts, 2);
}

}  // namespace
}  // namespace trelvon::promise_settlement_demand_registry
