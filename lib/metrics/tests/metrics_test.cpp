#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/metrics/metrics.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace trelvon::metrics {
namespace {

// One program, one recorder: the first half runs before it is installed.
TEST(Metrics, UpdatesBeforeAndAfterInstall) {
  ASSERT_EQ(recorder(), nullptr);
  Counter early = counter("c", {{"l", "a"}});
  early.increment(5);  // no recorder: a no-op
  Histogram none = histogram("h");
  EXPECT_TRUE(none.empty());
  { Timed t{none}; }  // records nothing, does not crash

  auto rec = std::make_shared<DebuggingRecorder>();
  ASSERT_TRUE(install_recorder(rec));
  EXPECT_FALSE(install_recorder(std::make_shared<DebuggingRecorder>()));
  early.increment(1);  // looked up before the install: stays empty
  EXPECT_EQ(rec->counter_value({"c", {{"l", "a"}}}), 0u);

  counter("c", {{"l", "a"}}).increment(2);
  counter("c", {{"l", "a"}}).increment(3);
  counter("c", {{"l", "b"}}).increment(1);
  gauge("g").set(1.5);
  EXPECT_EQ(rec->counter_value({"c", {{"l", "a"}}}), 5u);
  EXPECT_EQ(rec->counter_value({"c", {{"l", "b"}}}), 1u);
  EXPECT_EQ(rec->gauge_value({"g", {}}), 1.5);

  Histogram h = histogram("h", {{"fn_name", "f"}, {"label", "x"}});
  {
    Timed t{h};
    t.finish();
  }  // finish then destruction: recorded once
  auto values = rec->histogram_values({"h", {{"fn_name", "f"}, {"label", "x"}}});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_GE(values[0], 0.0);

  std::vector<std::thread> threads;
  Counter shared = counter("concurrent");
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) shared.increment(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec->counter_value({"concurrent", {}}), 4000u);

  rec->clear();
  EXPECT_EQ(rec->counter_value({"c", {{"l", "a"}}}), 0u);
}

}  // namespace
}  // namespace trelvon::metrics
