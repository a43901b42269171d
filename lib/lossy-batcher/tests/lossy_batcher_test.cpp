/*
 * Exercises the batcher in layers: `validate` alone, then `Swapchain` driven step by step on one
 * thread, then a whole batcher whose driver runs as a spawned task. The swapchain tests read the
 * queue themselves and move time by hand, so each hand-over, drop and recycle is deterministic.
 * The whole-batcher tests control the sink through `GatedFlusher`, end the driver through
 * `Running`, and then compare the flushed batches with the counters. Those counters live in one
 * shared recorder, so every such test clears it first and labels its batcher with a name of its
 * own.
 */
#include <trelvon/lossy_batcher/lossy_batcher.hpp>
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/task_kit/oneshot.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace trelvon::lossy_batcher {
namespace {

using namespace std::chrono_literals;
using K = ValidateError::Kind;
using HK = HandoverOutcome::Kind;

// The static's initialiser runs once, so the recorder is installed on the first call and shared
// afterwards. The batcher tests call this through `clear()` before they build a batcher, so it is
// in place when the counters are registered.
std::shared_ptr<metrics::DebuggingRecorder> recorder() {
  static auto rec = [] {
    auto r = std::make_shared<metrics::DebuggingRecorder>();
    metrics::install_recorder(r);
    return r;
  }();
  return rec;
}

// The metric name and labels must match those in `Counters::register_for`, or the lookup asks for
// a different series.
std::uint64_t dropped(const std::string& batcher, const std::string& reason) {
  return recorder()->counter_value(
      {std::string(dropped_metric), {{"batcher", batcher}, {"reason", reason}}});
}
std::uint64_t flushed(const std::string& batcher) {
  return recorder()->counter_value({std::string(flushed_metric), {{"batcher", batcher}}});
}

// Dereferences the result unchecked, so callers must pass settings that validate. The default
// delay of an hour keeps the time-based hand-over out of tests that are about something else.
ValidPolicy policy(std::size_t buffers, std::size_t max_batch, std::size_t flushers,
                   std::chrono::nanoseconds max_delay = 1h) {
  return *validate(Policy{buffers, max_batch, max_delay, flushers});
}

TEST(Validate, Cases) {
  struct Case {
    std::size_t buffers;
    std::size_t flushers;
    std::optional<K> error;
    std::string message;
  };
  // {1, 5} breaks two rules and shows that the buffer minimum is reported first. {2, 1} and {1024,
  // 64} sit exactly on the limits and must pass.
  const Case cases[] = {
      {1, 1, K::too_few_buffers,
       "buffers (1) must be at least 2: one fills while the others stand by"},
      {1, 5, K::too_few_buffers,
       "buffers (1) must be at least 2: one fills while the others stand by"},
      {3, 3, K::too_many_flushers, "flushers (3) must be at most 2 (buffers - 1, with 3 buffers)"},
      {2, 1, std::nullopt, ""},
      {1024, 64, std::nullopt, ""},
      {1025, 1, K::buffers_over_limit, "buffers (1025) must be at most 1024"},
      {std::size_t{1} << 40, 1, K::buffers_over_limit,
       "buffers (1099511627776) must be at most 1024"},
      {1000, 65, K::flushers_over_limit, "flushers (65) must be at most 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "buffers " << c.buffers << " flushers " << c.flushers);
    auto r = validate(Policy{c.buffers, 256, 1s, c.flushers});
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->policy().buffers, c.buffers);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.error);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto e = validate(Policy{3, 1, 1s, 3}).error();
  EXPECT_EQ(e.flushers(), 3u);
  // Derived from the stored buffer count: 3 - 1 = 2.
  EXPECT_EQ(e.max_flushers(), 2u);
  EXPECT_EQ(e.buffers(), 3u);
}

// A swapchain with the receiving end of its queue in the test's hands. The queue has as many slots
// as the ring has buffers. `clock` is declared before `swapchain`, so it is destroyed after the
// object that reads it.
struct Ring {
  explicit Ring(std::size_t buffers, std::size_t max_batch) {
    auto [tx, r] = task_kit::bounded_queue<std::vector<int>>(buffers);
    rx = std::move(r);
    swapchain = std::make_unique<Swapchain<int>>(buffers, max_batch, std::move(tx), clock);
  }
  task_kit::ManualClock clock;
  task_kit::Receiver<std::vector<int>> rx;
  std::unique_ptr<Swapchain<int>> swapchain;
};

TEST(Swapchain, MaxBatchOneHandsOverEveryPush) {
  Ring ring(3, 1);
  // In these expectations the first number counts items dropped because the ring was full, the
  // second those dropped because it was closed, and the flag is true when the push starts an empty
  // buffer. With a batch size of 1 the same push starts and hands over the buffer, so
  // `first_push_at` is empty again afterwards.
  EXPECT_EQ(ring.swapchain->push(1), (PushOutcome{0, 0, true}));
  EXPECT_EQ(ring.swapchain->push(2), (PushOutcome{0, 0, true}));
  EXPECT_FALSE(ring.swapchain->first_push_at());
  EXPECT_EQ(ring.rx.try_recv().value(), std::vector<int>{1});
  EXPECT_EQ(ring.rx.try_recv().value(), std::vector<int>{2});
}

TEST(Swapchain, FullRingDiscardsTheFillingBufferAndStartsAgain) {
  Ring ring(2, 3);
  for (int i = 0; i < 3; ++i) (void)ring.swapchain->push(i);  // the spare buffer is in flight
  EXPECT_EQ(ring.swapchain->push(10), (PushOutcome{0, 0, true}));
  EXPECT_EQ(ring.swapchain->push(11), (PushOutcome{}));
  // {10, 11, 12} is full but {0, 1, 2} still holds the other buffer, so all three items go,
  // including the one just pushed. The emptied buffer keeps filling, which is why 13 starts a new
  // batch.
  EXPECT_EQ(ring.swapchain->push(12), (PushOutcome{3, 0, false}));
  EXPECT_FALSE(ring.swapchain->first_push_at());
  EXPECT_EQ(ring.swapchain->push(13), (PushOutcome{0, 0, true}));
  // The batch in flight comes back; the next full buffer leaves.
  auto batch = ring.rx.try_recv().value();
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2}));
  // Returning the buffer gives the ring a spare again; without it {13, 14, 15} would be discarded
  // like the batch before.
  EXPECT_TRUE(ring.swapchain->recycle(std::move(batch)));
  (void)ring.swapchain->push(14);
  EXPECT_EQ(ring.swapchain->push(15), (PushOutcome{}));
  EXPECT_EQ(ring.rx.try_recv().value(), (std::vector<int>{13, 14, 15}));
}

TEST(Swapchain, NoFreeChannelSlotIsADropCountedFull) {
  // A channel smaller than the ring cannot happen through `lossy_batcher`; should a slot
  // still be missing, the batch is dropped as an overload and its buffer stays in the ring.
  task_kit::ManualClock clock;
  // One slot against three buffers, so the slot runs out while a spare buffer still exists.
  auto [tx, rx] = task_kit::bounded_queue<std::vector<int>>(1);
  Swapchain<int> swapchain(3, 2, std::move(tx), clock);
  (void)swapchain.push(1);
  EXPECT_EQ(swapchain.push(2), (PushOutcome{}));
  (void)swapchain.push(3);
  // {1, 2} still occupies the only slot, so {3, 4} is dropped.
  EXPECT_EQ(swapchain.push(4), (PushOutcome{2, 0, false}));
  EXPECT_EQ(rx.try_recv().value(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(rx.try_recv().error().kind == task_kit::Failure::empty);
  (void)swapchain.push(5);
  // {1, 2} was received and never recycled, which leaves two buffers. Had dropping {3, 4} lost
  // another, there would be no spare and this push would report two drops.
  EXPECT_EQ(swapchain.push(6), (PushOutcome{}));  // the ring still has its buffers
  EXPECT_EQ(rx.try_recv().value(), (std::vector<int>{5, 6}));
}

TEST(Swapchain, CloseAndTryClose) {
  {
    Ring ring(2, 4);
    EXPECT_EQ(ring.swapchain->close(), (HandoverOutcome{HK::nothing, 0}));
    EXPECT_EQ(ring.swapchain->push(1), (PushOutcome{0, 1, false}));
    // `closed` rather than `empty`: closing also ends the sending side, so a receiver knows that
    // nothing more will come.
    EXPECT_EQ(ring.rx.try_recv().error().kind, task_kit::Failure::closed);
  }
  {
    Ring ring(2, 2);
    (void)ring.swapchain->push(1);
    (void)ring.swapchain->push(2);  // spare in flight
    (void)ring.swapchain->push(3);
    // Item 3 is pending and no spare buffer is there to replace its own, so `try_close` changes
    // nothing and reports `deferred`. The next push therefore fills {3, 4} and drops it as full,
    // not as closed.
    EXPECT_EQ(ring.swapchain->try_close(), (HandoverOutcome{HK::deferred, 0}));
    EXPECT_EQ(ring.swapchain->push(4), (PushOutcome{2, 0, false}));  // still open
    (void)ring.swapchain->push(5);
    EXPECT_EQ(ring.swapchain->try_close(), (HandoverOutcome{HK::deferred, 0}));
    EXPECT_TRUE(ring.swapchain->recycle(ring.rx.try_recv().value()));
    // With {1, 2} recycled the pending {5} can leave, and the same call closes the queue behind
    // it.
    EXPECT_EQ(ring.swapchain->try_close(), (HandoverOutcome{HK::sent, 0}));
    EXPECT_EQ(ring.rx.try_recv().value(), std::vector<int>{5});
    EXPECT_EQ(ring.rx.try_recv().error().kind, task_kit::Failure::closed);
  }
  {
    Ring ring(2, 2);
    (void)ring.swapchain->push(1);
    (void)ring.swapchain->push(2);
    (void)ring.swapchain->push(3);
    // Same state as the deferred case above, but `close` does not wait for a buffer: it discards
    // the one pending item and reports it.
    EXPECT_EQ(ring.swapchain->close(), (HandoverOutcome{HK::discarded, 1}));
  }
}

TEST(Swapchain, OverdueAndLostReceiver) {
  Ring ring(3, 10);
  (void)ring.swapchain->push(1);
  EXPECT_EQ(ring.swapchain->swap_overdue(5s), (HandoverOutcome{HK::nothing, 0}));
  ring.clock.advance(5s);
  // The batch counts as overdue once its age equals the limit, not only beyond it.
  EXPECT_EQ(ring.swapchain->swap_overdue(5s), (HandoverOutcome{HK::sent, 0}));
  (void)ring.swapchain->push(2);
  ring.clock.advance(5s);
  // Assigning a new receiver destroys the old one, which the swapchain notices at its next
  // hand-over.
  ring.rx = task_kit::Receiver<std::vector<int>>();  // the driver is gone
  EXPECT_EQ(ring.swapchain->swap_overdue(5s), (HandoverOutcome{HK::closed_dropped, 1}));
  // Counted as closed at once, although the buffer of ten is far from full: the failed hand-over
  // has closed the swapchain.
  EXPECT_EQ(ring.swapchain->push(3), (PushOutcome{0, 1, false}));
}

// A flusher whose writes block until released: a stalled database.
class GatedFlusher final : public Flusher<int> {
 public:
  // Records the batch before it signals `started_`, so a test woken by that signal finds the batch
  // in `batches()`. The outcome is decided only after the gate opens, with `fail_` taking
  // precedence over `throw_`.
  tl::expected<void, FlushError> flush(const std::vector<int>& batch) override {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(batch);
    }
    started_.notify_one();
    gate_.wait();
    if (fail_) return tl::unexpected(FlushError{"database gone"});
    if (throw_) throw std::runtime_error("flusher bug");
    return {};
  }
  // Cancelling a token is permanent, so one release lets the waiting flush and all later ones
  // through. Tests that want no stall release before they start.
  void release() { gate_.cancel(); }
  task_kit::Notify& started() { return started_; }
  std::vector<std::vector<int>> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Neither flag is guarded by `mutex_`; the tests set them before the driver starts.
  bool fail_ = false;
  bool throw_ = false;

 private:
  task_kit::CancellationToken gate_;
  task_kit::Notify started_;
  std::mutex mutex_;
  std::vector<std::vector<int>> batches_;
};

// Runs a batcher's driver as a spawned task and keeps its handle for the test. `cancel` must be
// declared before `batcher`, whose initialiser takes a child token from it.
struct Running {
  Running(const std::string& name, ValidPolicy p, std::shared_ptr<Flusher<int>> f,
          const task_kit::Clock& clock = task_kit::system_clock())
      : batcher(lossy_batcher<int>(name, p, std::move(f), cancel.child(), clock)) {
    auto [tx, rx] = task_kit::oneshot<tl::expected<void, RunError>>();
    result = std::move(rx);
    (void)set.spawn({"driver"}, [d = std::move(batcher.driver), tx = std::move(tx)]() mutable {
      (void)tx.send(d());
    });
  }
  // Blocks until the driver returns, so the test must first give it a reason to end: destroy the
  // handle, cancel, or let a flusher throw.
  tl::expected<void, RunError> finish() {
    auto r = result.recv();
    set.join_all();
    return std::move(r.value());
  }
  task_kit::CancellationToken cancel;
  LossyBatcher<int> batcher;
  task_kit::OneshotReceiver<tl::expected<void, RunError>> result;
  task_kit::JoinSet<void> set;
};

TEST(LossyBatcher, StalledSinkNeverBlocksPushAndCountsExactly) {
  recorder()->clear();
  const std::string name = "stalled";
  auto flusher = std::make_shared<GatedFlusher>();
  Running run(name, policy(3, 2, 1), flusher);
  auto& handle = run.batcher.handle;
  handle.push(1);
  handle.push(2);  // batch 1 leaves; the flusher takes it and stalls
  ASSERT_TRUE(flusher->started().wait().has_value());
  handle.push(3);
  handle.push(4);  // batch 2 waits in the channel
  const auto start = std::chrono::steady_clock::now();
  // One buffer is with the flusher and one waits in the channel, so only the third is left to
  // fill. It is filled and discarded 5,000 times, two items each, which gives exactly 10,000 drops
  // and leaves it empty for the close.
  for (int i = 0; i < 10'000; ++i) handle.push(100 + i);  // every full buffer is discarded
  const auto pushes = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(dropped(name, "full"), 10'000u);
  EXPECT_EQ(flushed(name), 0u);
  flusher->release();
  { auto gone = std::move(run.batcher.handle); }
  ASSERT_TRUE(run.finish().has_value());
  EXPECT_EQ(flushed(name), 4u);
  EXPECT_EQ(dropped(name, "full"), 10'000u);
  EXPECT_EQ(dropped(name, "closed"), 0u);
  EXPECT_EQ(dropped(name, "flush_failed"), 0u);
  EXPECT_EQ(flusher->batches(), (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
  // Not a timing assertion on the engine: a stalled flusher does not hold pushes for the
  // minutes a database might stall.
  EXPECT_LT(pushes, 60s);
}

TEST(LossyBatcher, PartialBatchLeavesAfterMaxDelay) {
  recorder()->clear();
  const std::string name = "delay";
  task_kit::ManualClock clock;
  auto flusher = std::make_shared<GatedFlusher>();
  flusher->release();
  Running run(name, policy(3, 100, 1, 5s), flusher, clock);
  run.batcher.handle.push(7);
  // One item of a possible 100 is pending, so only the delay can send it.
  clock.advance(5s);
  ASSERT_TRUE(flusher->started().wait().has_value());
  EXPECT_EQ(flusher->batches(), (std::vector<std::vector<int>>{{7}}));
  // Starts a new batch at 5 s on the manual clock, so its delay runs out at 10 s: the age is
  // counted from the batch's own first push.
  run.batcher.handle.push(8);
  clock.advance(5s);
  ASSERT_TRUE(flusher->started().wait().has_value());
  EXPECT_EQ(flusher->batches().size(), 2u);
  run.cancel.cancel();
  ASSERT_TRUE(run.finish().has_value());
  EXPECT_EQ(flushed(name), 2u);
}

TEST(LossyBatcher, CloseHandsThePartialBatchOver) {
  recorder()->clear();
  struct Case {
    std::string name;
    bool by_cancel;
  };
  for (const auto& c : {Case{"close_graceful", false}, Case{"close_forced", true}}) {
    SCOPED_TRACE(c.name);
    auto flusher = std::make_shared<GatedFlusher>();
    flusher->release();
    // Two items reach neither the batch size of 100 nor the one-hour delay, so only the close can
    // hand them over.
    Running run(c.name, policy(2, 100, 1), flusher);
    run.batcher.handle.push(1);
    run.batcher.handle.push(2);
    // Cancelling leaves the handle alive, so that path can also check that a later push is counted
    // as closed.
    if (c.by_cancel) {
      run.cancel.cancel();
    } else {
      auto gone = std::move(run.batcher.handle);
    }
    ASSERT_TRUE(run.finish().has_value());
    EXPECT_EQ(flusher->batches(), (std::vector<std::vector<int>>{{1, 2}}));
    EXPECT_EQ(flushed(c.name), 2u);
    if (c.by_cancel) {
      run.batcher.handle.push(3);
      EXPECT_EQ(dropped(c.name, "closed"), 1u);
    }
  }
}

TEST(LossyBatcher, FailedFlushIsCountedOnceAndTheBufferReused) {
  recorder()->clear();
  const std::string name = "failing";
  auto flusher = std::make_shared<GatedFlusher>();
  flusher->fail_ = true;
  Running run(name, policy(2, 2, 1), flusher);
  run.batcher.handle.push(1);
  run.batcher.handle.push(2);  // the only spare buffer leaves and fails
  ASSERT_TRUE(flusher->started().wait().has_value());
  run.batcher.handle.push(3);
  flusher->release();
  // Graceful close needs the failed batch's buffer back to hand {3} over.
  { auto gone = std::move(run.batcher.handle); }
  ASSERT_TRUE(run.finish().has_value());
  EXPECT_EQ(flusher->batches(), (std::vector<std::vector<int>>{{1, 2}, {3}}));
  // Two items from {1, 2} and one from {3}, since `fail_` stays set for both flushes.
  EXPECT_EQ(dropped(name, "flush_failed"), 3u);
  EXPECT_EQ(dropped(name, "full"), 0u);
  EXPECT_EQ(flushed(name), 0u);
}

TEST(LossyBatcher, ThrowingFlusherEndsTheTaskWithAnError) {
  recorder()->clear();
  const std::string name = "throwing";
  auto flusher = std::make_shared<GatedFlusher>();
  flusher->throw_ = true;
  flusher->release();
  Running run(name, policy(3, 1, 2), flusher);
  run.batcher.handle.push(1);
  // Returns although the handle is alive and nothing was cancelled: the exception alone ends the
  // driver.
  auto r = run.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RunError::Kind::flusher_panicked);
  EXPECT_EQ(r.error().message(), "flusher panicked: flusher bug");
  // The item in the throwing flush is counted as a failed flush, and the push after the driver's
  // end as closed, so neither disappears from the counts.
  EXPECT_EQ(dropped(name, "flush_failed"), 1u);
  run.batcher.handle.push(2);
  EXPECT_EQ(dropped(name, "closed"), 1u);
}

}  // namespace
}  // namespace trelvon::lossy_batcher
