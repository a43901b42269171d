/*
 * Drives the recorder through the handles it gives out and reads the results back with `sample`,
 * so name matching, cells and conversions are tested together. The loop test runs `run` and a
 * batcher driver on two threads against a manual clock. There each sample goes from the loop
 * through the batcher to a capturing flusher, and from it into a queue that the test reads.
 * Shutdown has an order: the loop must end and release its batcher handle before the driver can be
 * joined.
 */
#include <trelvon/essential_metrics_sampler/recorder.hpp>
#include <trelvon/essential_metrics_sampler/sampler.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace trelvon::essential_metrics_sampler {
namespace {

using namespace std::chrono_literals;
using essential_metrics_core::NodeSample;

// Made once at random; the tests check that samples carry this same ID.
const ids::NodeId node = ids::NodeId::new_uuid_v4();

// Wraps whatever the recorder returns, null included. The checks for names that are not kept
// therefore call the recorder directly and compare the pointer.
metrics::Counter counter(recorder::Recorder& r, std::string name,
                         std::vector<metrics::Label> labels = {}) {
  return metrics::Counter{r.register_counter({std::move(name), std::move(labels)})};
}
metrics::Gauge gauge(recorder::Recorder& r, std::string name,
                     std::vector<metrics::Label> labels = {}) {
  return metrics::Gauge{r.register_gauge({std::move(name), std::move(labels)})};
}
metrics::Histogram histogram(recorder::Recorder& r, std::string name) {
  return metrics::Histogram{r.register_histogram({std::move(name), {}})};
}

TEST(SamplerRecorder, KeepsItsNamesAndNothingElse) {
  // `record` drives the metrics and `column` picks the one sample field to compare with
  // `expected`.
  struct Case {
    const char* name;
    std::function<void(recorder::Recorder&)> record;
    std::function<std::uint64_t(const NodeSample&)> column;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"workers, labels ignored",
       [](auto& r) {
         gauge(r, "trelvon_worker_process_pool_workers", {{"x", "y"}}).set(4);
       },
       [](const NodeSample& s) { return s.worker_pool_size; }, 4},
      {"capacity", [](auto& r) { gauge(r, "trelvon_worker_process_pool_action_capacity").set(16); },
       [](const NodeSample& s) { return s.max_in_flight_actions; }, 16},
      {"dispatch slots moved up and down",
       [](auto& r) {
         // 3 + 2 - 1 = 4, added as doubles in the cell and made unsigned when sampled.
         auto g = gauge(r, "trelvon_worker_remote_pool_dispatch_queue_slots_in_use");
         g.set(3);
         g.increment(2);
         g.decrement(1);
       },
       [](const NodeSample& s) { return s.queued_action_dispatches; }, 4},
      {"in flight",
       [](auto& r) {
         // Each handle is a temporary that is gone after its statement; the count stays, because
         // it lives in the shared cell.
         counter(r, "trelvon_worker_process_pool_actions_acquired_total").increment(5);
         counter(r, "trelvon_worker_process_pool_actions_released_total").increment(2);
       },
       [](const NodeSample& s) { return s.in_flight_actions; }, 3},
      {"more released than acquired gives 0, not a wrapped value",
       [](auto& r) {
         counter(r, "trelvon_worker_process_pool_actions_acquired_total").increment(1);
         counter(r, "trelvon_worker_process_pool_actions_released_total").increment(2);
       },
       [](const NodeSample& s) { return s.in_flight_actions; }, 0},
      {"driven runtimes",
       [](auto& r) {
         counter(r, "trelvon_execution_driver_instances_revived_total").increment(7);
         counter(r, "trelvon_execution_driver_instances_evicted_total").increment(3);
       },
       [](const NodeSample& s) { return s.driven_vm_runtimes; }, 4},
      {"more evicted than revived gives 0",
       [](auto& r) { counter(r, "trelvon_execution_driver_instances_evicted_total").increment(3); },
       [](const NodeSample& s) { return s.driven_vm_runtimes; }, 0},
      {"completed, absolute never lowers",
       [](auto& r) {
         // The 2 is ignored because 9 is larger, and the increment makes 10. If `absolute` simply
         // stored its value, the result would be 3.
         auto c = counter(r, "trelvon_worker_process_pool_actions_completed_total");
         c.absolute(9);
         c.absolute(2);
         c.increment(1);
       },
       [](const NodeSample& s) { return s.actions_completed_total; }, 10},
      {"essential drops of every reason add up",
       [](auto& r) {
         // Three handles that differ only in `reason` each add 2 to the same cell, which gives 6.
         for (const char* reason : {"full", "closed", "flush_failed"}) {
           counter(r, "trelvon_lossy_batcher_dropped_total",
                   {{"batcher", "essential_metrics"}, {"reason", reason}})
               .increment(2);
         }
       },
       [](const NodeSample& s) { return s.essential_metrics_dropped_total; }, 6},
      {"events drops, label order free",
       [](auto& r) {
         // `batcher` comes second here, so a lookup that tried only the first label would miss it.
         counter(r, "trelvon_lossy_batcher_dropped_total",
                 {{"reason", "full"}, {"batcher", "observability_events"}})
             .increment(5);
       },
       [](const NodeSample& s) { return s.observability_events_dropped_total; }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder with new cells for each case, so counts do not carry over.
    auto made = recorder::make();
    c.record(*made.recorder);
    EXPECT_EQ(c.column(recorder::sample(made.cells, node)), c.expected);
  }

  auto made = recorder::make();
  auto& r = *made.recorder;
  EXPECT_EQ(r.register_counter({"trelvon_lossy_batcher_dropped_total",
                                {{"batcher", "other"}, {"reason", "full"}}}),
            nullptr);
  EXPECT_EQ(r.register_counter({"trelvon_lossy_batcher_dropped_total", {{"reason", "full"}}}),
            nullptr);
  EXPECT_EQ(r.register_counter({"trelvon_postgres_queries_total", {}}), nullptr);
  EXPECT_EQ(r.register_gauge({"trelvon_node_up", {}}), nullptr);
  EXPECT_EQ(r.register_histogram({"trelvon_worker_remote_send_action_seconds", {}}), nullptr);
  // Name matching is exact: a kept name as a different kind is not kept.
  EXPECT_EQ(r.register_counter({"trelvon_worker_process_pool_workers", {}}), nullptr);
  // Nothing kept was recorded: a sample of zeros.
  const NodeSample taken = recorder::sample(made.cells, node);
  // The sampling time cannot be known beforehand, so it is copied from the result. Comparing whole
  // structs then covers the remaining fields at once.
  NodeSample zeros{.node_id = node, .sampled_at = taken.sampled_at};
  // One entry per bound plus the overflow entry: 10 + 1 here and 12 + 1 below. A histogram without
  // observations gives a full row of zeros, not an empty vector.
  zeros.action_dequeue_seconds.counts.assign(11, 0);
  zeros.action_handling_seconds.counts.assign(13, 0);
  EXPECT_EQ(taken, zeros);
}

TEST(SamplerRecorder, GaugesBecomeUnsigned) {
  struct Case {
    double value;
    std::uint64_t expected;
  };
  // Two literals are rounded before the function sees them. 18446744073709551615.0 becomes 2^64
  // and so meets the upper limit; 9007199254740993.0 is 2^53 + 1, which a double cannot hold, and
  // becomes 2^53.
  const Case cases[] = {
      {0, 0},
      {1.9, 1},
      {-3, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {18446744073709551615.0, std::numeric_limits<std::uint64_t>::max()},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
      {9007199254740993.0, 9007199254740992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(recorder::gauge_to_unsigned(c.value), c.expected);
  }
}

TEST(SamplerRecorder, CompletionTimes) {
  struct Case {
    const char* name;
    double seconds;
    std::optional<std::int64_t> micros;
  };
  // The cases around the year 10000 sit on both sides of the calendar limit: 253402300799.5 is
  // half a second before it and is kept, 253402300800 is the first instant beyond it.
  const Case cases[] = {
      {"never completed", 0, std::nullopt},
      {"negative", -5, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
      {"fraction truncated", 1700000000.1234567, 1700000000123456},
      {"one microsecond", 0.000001, 1},
      {"last second of 9999", 253402300799.5, 253402300799500000},
      {"year 10000", 253402300800.0, std::nullopt},
      {"beyond 64 bits", 1e300, std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = recorder::completion_time(c.seconds);
    if (!c.micros) {
      EXPECT_FALSE(t.has_value());
      // No instant is expected here, so there is no value to compare.
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->micros, *c.micros);
  }
  auto made = recorder::make();
  // Follows one value from the registered gauge to the sample field. The fraction .25 is exact in
  // binary, so the microseconds come out exact.
  gauge(*made.recorder, "trelvon_worker_process_pool_last_action_completed_timestamp_seconds")
      .set(1700000000.25);
  EXPECT_EQ(recorder::sample(made.cells, node).last_action_completed_at,
            timestamp::UtcMicros{1700000000250000});
}

TEST(SamplerRecorder, HistogramsAreCumulativeAndDrainedPerSample) {
  auto made = recorder::make();
  auto dequeue =
      histogram(*made.recorder, "trelvon_worker_remote_execute_remote_request_worker_wait_seconds");
  auto handling = histogram(*made.recorder, "trelvon_worker_remote_pool_action_handling_seconds");
  dequeue.record(0.001);  // on the bound 0.001 (index 4)
  dequeue.record(2);      // above every bound: only the overflow entry
  dequeue.record(-1);     // at or below zero: the first bucket
  // NaN and infinity are left out of both the counts and the sum; a single one added to the sum
  // would spoil it until the next drain.
  dequeue.record(std::nan(""));
  dequeue.record(std::numeric_limits<double>::infinity());
  handling.record(45);
  auto s = recorder::sample(made.cells, node);
  // The buckets hold 1 at index 0 (from -1), 1 at index 4 (from 0.001) and 1 at index 10 (from 2).
  // The running total is 1 up to index 3, 2 from index 4 and 3 at the end.
  EXPECT_EQ(s.action_dequeue_seconds.counts,
            (std::vector<std::uint64_t>{1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3}));
  // 0.001 + 2 - 1: the negative value counts in the first bucket but still enters the sum as it
  // is.
  EXPECT_EQ(s.action_dequeue_seconds.sum, 1.001);
  // 45 equals the bound at index 9, and a value on a bound belongs to that bound's bucket, so the
  // ones start there.
  EXPECT_EQ(s.action_handling_seconds.counts,
            (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(s.action_handling_seconds.sum, 45);

  // Two samples with no observation between them: all zero.
  auto next = recorder::sample(made.cells, node);
  EXPECT_EQ(next.action_dequeue_seconds.counts, std::vector<std::uint64_t>(11, 0));
  EXPECT_EQ(next.action_dequeue_seconds.sum, 0);
  EXPECT_EQ(next.action_handling_seconds.counts, std::vector<std::uint64_t>(13, 0));
}

// A flusher that hands every batch to the test.
class Capture final : public lossy_batcher::Flusher<NodeSample> {
 public:
  explicit Capture(task_kit::Sender<NodeSample> tx) : tx_(std::move(tx)) {}
  tl::expected<void, lossy_batcher::FlushError> flush(const std::vector<NodeSample>& b) override {
    // Passes samples on singly, so the test receives samples and need not know how they were
    // batched.
    for (const auto& s : b) (void)tx_.send(s);
    return {};
  }

 private:
  task_kit::Sender<NodeSample> tx_;
};

TEST(SampleLoop, FirstSampleAtOnceThenOnePerTick) {
  // Shared by the batcher and the loop. Its time moves only when the test advances it, so the 10 s
  // interval costs no real waiting.
  task_kit::ManualClock clock;
  auto made = recorder::make();
  auto [tx, rx] = task_kit::unbounded_queue<NodeSample>();
  // The policy is 3 buffers, batches of 1, a delay of 1 h and 1 flusher. One sample already fills
  // a batch, so it is flushed without the delay, which this clock never reaches.
  auto batcher = lossy_batcher::lossy_batcher<NodeSample>(
      "sampler_test", *lossy_batcher::validate({3, 1, 1h, 1}),
      std::make_shared<Capture>(std::move(tx)), task_kit::CancellationToken{}, clock);
  std::thread driver([d = std::move(batcher.driver)]() mutable { (void)d(); });
  task_kit::CancellationToken stop;
  // The handle moves into the lambda and on into `run`, so the test keeps none that would hold the
  // batcher open after the loop returns.
  std::thread loop([&, h = std::move(batcher.handle)]() mutable {
    run(10s, made.cells, node, std::move(h), stop, clock);
  });

  // The loop is already running, so the first sample may be taken before or after this line. That
  // is why the worker count is checked on the second sample only.
  gauge(*made.recorder, "trelvon_worker_process_pool_workers").set(2);
  auto first = rx.recv();  // no time has passed
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->node_id, node);
  // Waits until a thread is parked on the clock, so that the advance meets a loop already waiting
  // for its next tick.
  ASSERT_TRUE(clock.wait_for_parked(1));
  clock.advance(10s);
  auto second = rx.recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->worker_pool_size, 2u);

  // Joining the driver before the loop has ended would hang, since the loop still owns the batcher
  // handle.
  stop.cancel();
  loop.join();    // the loop ends, its batcher handle with it
  driver.join();  // and the batcher ends once its handles are gone
  // Both threads have ended, so nothing more can arrive: the first tick and the one advance gave
  // exactly two samples.
  EXPECT_FALSE(rx.try_recv().has_value());
}

}  // namespace
}  // namespace trelvon::essential_metrics_sampler
