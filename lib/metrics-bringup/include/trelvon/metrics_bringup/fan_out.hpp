// A recorder that passes every registration and description to an ordered list of recorders,
// and hands back a handle that forwards every update to each of their handles, in order.
//
//   auto fan = std::make_shared<FanOut>(std::vector<std::shared_ptr<metrics::Recorder>>{a, b});
//
// A recorder that does not keep a key returns a null handle; the fan-out leaves it out, and
// when a single handle is left it is returned as it is (no forwarding cost), when none, null.
// Threads: as the recorders it holds.
#pragma once

#include <trelvon/metrics/metrics.hpp>

#include <memory>
#include <vector>

namespace trelvon::metrics_bringup {

class FanOut final : public metrics::Recorder {
 public:
  explicit FanOut(std::vector<std::shared_ptr<metrics::Recorder>> recorders)
      : recorders_(std::move(recorders)) {}
  std::shared_ptr<metrics::CounterFn> register_counter(const metrics::Key& key) override;
  std::shared_ptr<metrics::GaugeFn> register_gauge(const metrics::Key& key) override;
  std::shared_ptr<metrics::HistogramFn> register_histogram(const metrics::Key& key) override;
  void describe(std::string_view name, std::string_view help) override;

 private:
  std::vector<std::shared_ptr<metrics::Recorder>> recorders_;
};

}  // namespace trelvon::metrics_bringup
