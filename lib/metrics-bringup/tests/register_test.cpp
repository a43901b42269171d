// One program, one process-wide slot: every test here shares the one installation.
#include <trelvon/metrics_bringup/register.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace trelvon::metrics_bringup {
namespace {

// The order of the steps matters: a filled slot cannot be emptied again, so the failed build has
// to come first, while the recorder can still be null.
TEST(Register, InstallsOnceAndFeedsBothRecorders) {
  // A failed build claims nothing.
  prometheus_exporter_bringup::Settings bad;
  // Quantiles must lie between 0 and 1, so 2 makes the build fail.
  bad.quantiles = {2};
  auto refused = register_recorder(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RegisterError::Kind::build);
  EXPECT_EQ(refused.error().message(),
            "building the prometheus exporter: summary quantile 2 is not between 0 and 1");
  EXPECT_EQ(refused.error().causes(),
            std::vector<std::string>{"summary quantile 2 is not between 0 and 1"});
  EXPECT_EQ(metrics::recorder(), nullptr);

  // Two at once: exactly one wins.
  std::optional<tl::expected<Registered, RegisterError>> a, b;
  // Each thread writes only its own optional, and both are read after the joins, so no lock is
  // needed.
  std::thread ta([&] { a = register_recorder(); });
  std::thread tb([&] { b = register_recorder(); });
  ta.join();
  tb.join();
  // Unequal flags mean one success and one failure; both succeeding or both failing stops the test
  // here.
  ASSERT_NE(a->has_value(), b->has_value());
  // These references point into `a` and `b`, which must stay unchanged for the rest of the test.
  const Registered& installed = a->has_value() ? **a : **b;
  const RegisterError& lost = a->has_value() ? b->error() : a->error();
  EXPECT_EQ(lost.kind(), RegisterError::Kind::already_installed);
  EXPECT_EQ(lost.message(), "a process-global metrics recorder is already installed");
  EXPECT_TRUE(lost.causes().empty());
  EXPECT_EQ(lost.debug(), "AlreadyInstalled");

  auto again = register_recorder();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), RegisterError::Kind::already_installed);

  // The first recorder stays: the sampler's cells and Prometheus both see what is recorded.
  metrics::gauge("trelvon_worker_process_pool_workers").set(3);
  // The sampler's drop cell is expected to show this count of 2, and the Prometheus text the same
  // count with its labels.
  metrics::counter("trelvon_lossy_batcher_dropped_total",
                   {{"batcher", "essential_metrics"}, {"reason", "full"}})
      .increment(2);
  // This counter is checked in the Prometheus text alone.
  metrics::counter("trelvon_postgres_queries_total", {{"label", "select:x"}}).increment(1);
  EXPECT_EQ(installed.sampler.workers->get(), 3);
  EXPECT_EQ(installed.sampler.essential_metrics_drops->get(), 2u);
  const std::string text = installed.prometheus.render();
  for (const char* line :
       {"trelvon_worker_process_pool_workers 3\n",
        "trelvon_lossy_batcher_dropped_total{batcher=\"essential_metrics\",reason=\"full\"} 2\n",
        "trelvon_postgres_queries_total{label=\"select:x\"} 1\n",
        "# HELP trelvon_postgres_queries_total SQL statements run, by operation label.\n",
        "# TYPE trelvon_postgres_queries_total counter\n"}) {
    // The HELP line is present only if register_recorder also sent the descriptions. A mismatch
    // prints the whole rendering, since `text` is searched for each line separately.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace trelvon::metrics_bringup
