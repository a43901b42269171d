// DebuggingRecorder: a recorder that keeps every value in memory, for tests.
//
//   auto rec = std::make_shared<DebuggingRecorder>();
//   trelvon::metrics::install_recorder(rec);   // once per test program
//   rec->clear();                                // between tests
//   EXPECT_EQ(rec->counter_value({"name", {{"label", "x"}}}), 1);
//
// Thread-safe.
#pragma once

#include <trelvon/metrics/metrics.hpp>

#include <map>
#include <mutex>

namespace trelvon::metrics {

class DebuggingRecorder final : public Recorder {
 public:
  std::shared_ptr<CounterFn> register_counter(const Key& key) override;
  std::shared_ptr<GaugeFn> register_gauge(const Key& key) override;
  std::shared_ptr<HistogramFn> register_histogram(const Key& key) override;

  // 0 / empty when the key was never updated.
  std::uint64_t counter_value(const Key& key) const;
  double gauge_value(const Key& key) const;
  std::vector<double> histogram_values(const Key& key) const;
  // Every histogram key whose name is `name`.
  std::vector<Key> histogram_keys(std::string_view name) const;

  // Forgets every value (handles already handed out keep working).
  void clear();

  struct State;  // opaque

 private:
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace trelvon::metrics
