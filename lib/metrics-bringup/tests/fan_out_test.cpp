/*
 * Drives a FanOut directly, without installing it, over recorders that keep different keys.
 * Updates go through the public handle types, and the results are read back from the in-memory
 * recorders underneath. One test covers keys kept by two recorders or by one, the other mainly
 * keys that none keeps.
 */
#include <trelvon/metrics/debugging_recorder.hpp>
#include <trelvon/metrics_bringup/fan_out.hpp>

#include <gtest/gtest.h>

namespace trelvon::metrics_bringup {
namespace {

// Keeps only the names it is given, like the sampler's recorder; remembers descriptions.
class Picky final : public metrics::Recorder {
 public:
  explicit Picky(std::string keep) : keep_(std::move(keep)) {}
  std::shared_ptr<metrics::CounterFn> register_counter(const metrics::Key& k) override {
    // Null is how a recorder declines a key, which is the case the fan-out has to filter.
    return k.name == keep_ ? inner_.register_counter(k) : nullptr;
  }
  std::shared_ptr<metrics::GaugeFn> register_gauge(const metrics::Key& k) override {
    return k.name == keep_ ? inner_.register_gauge(k) : nullptr;
  }
  std::shared_ptr<metrics::HistogramFn> register_histogram(const metrics::Key& k) override {
    return k.name == keep_ ? inner_.register_histogram(k) : nullptr;
  }
  void describe(std::string_view name, std::string_view help) override {
    described.emplace_back(std::string(name) + ": " + std::string(help));
  }
  metrics::DebuggingRecorder inner_;
  std::vector<std::string> described;

 private:
  std::string keep_;
};

TEST(FanOut, EveryOperationReachesEveryRecorderThatKeepsTheKey) {
  auto first = std::make_shared<Picky>("kept");
  auto second = std::make_shared<metrics::DebuggingRecorder>();
  FanOut fan({first, second});
  const metrics::Key kept{"kept", {{"l", "v"}}};
  const metrics::Key other{"other", {}};

  metrics::Counter c{fan.register_counter(kept)};
  c.increment(2);
  // The counter stands at 2, so absolute(10) raises it to 10 rather than adding to it.
  c.absolute(10);
  metrics::Gauge g{fan.register_gauge(kept)};
  g.set(1);
  g.increment(3);
  // 1 + 3 - 0.5 leaves the gauge at 3.5 in both recorders.
  g.decrement(0.5);
  metrics::Histogram h{fan.register_histogram(kept)};
  h.record(0.25);
  // Only `second` returns a handle for this key, so the single-handle path is taken and no
  // forwarding object is made.
  metrics::Counter o{fan.register_counter(other)};
  o.increment(7);
  fan.describe("kept", "help");

  for (const auto* r : {&first->inner_, second.get()}) {
    EXPECT_EQ(r->counter_value(kept), 10u);
    EXPECT_EQ(r->gauge_value(kept), 3.5);
    EXPECT_EQ(r->histogram_values(kept), std::vector<double>{0.25});
  }
  EXPECT_EQ(first->inner_.counter_value(other), 0u);
  EXPECT_EQ(second->counter_value(other), 7u);  // a key the first ignores still reaches the second
  // Checked on Picky alone, as DebuggingRecorder inherits the describe that ignores its arguments.
  EXPECT_EQ(first->described, std::vector<std::string>{"kept: help"});
}

TEST(FanOut, NoRecorderKeepingTheKeyGivesAnEmptyHandle) {
  FanOut fan({std::make_shared<Picky>("a"), std::make_shared<Picky>("b")});
  EXPECT_EQ(fan.register_counter({"c", {}}), nullptr);
  EXPECT_EQ(fan.register_gauge({"c", {}}), nullptr);
  EXPECT_EQ(fan.register_histogram({"c", {}}), nullptr);
  // Kept by the first Picky only, which shows that the nulls above come from the key and not from
  // the setup.
  EXPECT_NE(fan.register_counter({"a", {}}), nullptr);
}

}  // namespace
}  // namespace trelvon::metrics_bringup
