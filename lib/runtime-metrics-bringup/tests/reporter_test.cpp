/*
 * Checks the key built for a metric name, then runs the real reporting loop against this test
 * process on a manual clock. The loop has its own thread, and the test reads the gauges after the
 * clock has seen that thread parked, so a report is complete without any sleeping.
 */
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/runtime_metrics_bringup/reporter.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace trelvon::runtime_metrics_bringup {
namespace {

TEST(Transformer, KeepsTheNameAndAddsOnlyTheApplication) {
  auto t = make_metric_name_transformer("trelvon-node");
  EXPECT_EQ(t("trelvon_runtime_threads"),
            (metrics::Key{"trelvon_runtime_threads", {{"application", "trelvon-node"}}}));
}

TEST(Reporter, ReportsTheProcessAtOnceAndEveryInterval) {
  auto rec = std::make_shared<metrics::DebuggingRecorder>();
  ASSERT_TRUE(metrics::install_recorder(rec));
  auto key = [](const char* name) { return metrics::Key{name, {{"application", "trelvon-node"}}}; };

  task_kit::ManualClock clock;
  task_kit::CancellationToken cancel;
  std::thread reporter([&] { run("trelvon-node", cancel, clock); });
  ASSERT_TRUE(clock.wait_for_parked(1));  // the first report is made; it waits for the next
  // The test's own thread and the reporter thread are both alive, hence at least 2.
  EXPECT_GE(rec->gauge_value(key("trelvon_runtime_threads")), 2);
  EXPECT_GT(rec->gauge_value(key("trelvon_runtime_resident_memory_bytes")), 1 << 20);
  EXPECT_GE(rec->gauge_value(key("trelvon_runtime_open_fds")), 3);
  EXPECT_GE(rec->gauge_value(key("trelvon_runtime_cpu_seconds")), 0);

  // A thread more shows in the next report, not before.
  task_kit::CancellationToken hold;
  // Waits on hold so that it is still alive when the second report counts the threads.
  std::thread extra([&] { hold.wait(); });
  const double before = rec->gauge_value(key("trelvon_runtime_threads"));
  clock.advance(report_interval);
  ASSERT_TRUE(clock.wait_for_parked(1));
  EXPECT_GE(rec->gauge_value(key("trelvon_runtime_threads")), before + 1);
  hold.cancel();
  extra.join();

  // The reporter holds clock and cancel by reference, so it must end before they go out of scope.
  cancel.cancel();
  reporter.join();
}

}  // namespace
}  // namespace trelvon::runtime_metrics_bringup
