/*
 * Turns one registration into a registration with each held recorder and joins the returned
 * handles into one. The FanOut methods hand the key to a shared helper, which gathers the handles
 * and, for two or more, wraps them in the matching fan class. Later updates loop over those
 * handles and do not go back to the recorders.
 */
#include <trelvon/metrics_bringup/fan_out.hpp>

namespace trelvon::metrics_bringup {
namespace {

class CounterFan final : public metrics::CounterFn {
 public:
  explicit CounterFan(std::vector<std::shared_ptr<metrics::CounterFn>> h) : h_(std::move(h)) {}
  void increment(std::uint64_t n) override {
    for (auto& h : h_) h->increment(n);
  }
  void absolute(std::uint64_t v) override {
    for (auto& h : h_) h->absolute(v);
  }

 private:
  std::vector<std::shared_ptr<metrics::CounterFn>> h_;
};

class GaugeFan final : public metrics::GaugeFn {
 public:
  explicit GaugeFan(std::vector<std::shared_ptr<metrics::GaugeFn>> h) : h_(std::move(h)) {}
  void set(double v) override {
    for (auto& h : h_) h->set(v);
  }
  void increment(double d) override {
    for (auto& h : h_) h->increment(d);
  }
  void decrement(double d) override {
    for (auto& h : h_) h->decrement(d);
  }

 private:
  std::vector<std::shared_ptr<metrics::GaugeFn>> h_;
};

class HistogramFan final : public metrics::HistogramFn {
 public:
  explicit HistogramFan(std::vector<std::shared_ptr<metrics::HistogramFn>> h) : h_(std::move(h)) {}
  void record(double v) override {
    for (auto& h : h_) h->record(v);
  }

 private:
  std::vector<std::shared_ptr<metrics::HistogramFn>> h_;
};

// The three metric kinds share this rule; `reg` picks the register method to call. With 0, 1 or 3
// handles gathered, the result is null, that handle itself, or a Fan over the 3.
template <typename Fan, typename Fn, typename Register>
std::shared_ptr<Fn> fan(const std::vector<std::shared_ptr<metrics::Recorder>>& recorders,
                        Register reg) {
  std::vector<std::shared_ptr<Fn>> handles;
  for (const auto& r : recorders) {
    // Nulls are dropped here because the fan classes call through their handles without checking.
    if (auto h = reg(*r)) handles.push_back(std::move(h));
  }
  if (handles.empty()) return nullptr;
  if (handles.size() == 1) return std::move(handles.front());
  return std::make_shared<Fan>(std::move(handles));
}

}  // namespace

std::shared_ptr<metrics::CounterFn> FanOut::register_counter(const metrics::Key& key) {
  return fan<CounterFan, metrics::CounterFn>(
      recorders_, [&](metrics::Recorder& r) { return r.register_counter(key); });
}

std::shared_ptr<metrics::GaugeFn> FanOut::register_gauge(const metrics::Key& key) {
  return fan<GaugeFan, metrics::GaugeFn>(
      recorders_, [&](metrics::Recorder& r) { return r.register_gauge(key); });
}

std::shared_ptr<metrics::HistogramFn> FanOut::register_histogram(const metrics::Key& key) {
  return fan<HistogramFan, metrics::HistogramFn>(
      recorders_, [&](metrics::Recorder& r) { return r.register_histogram(key); });
}

void FanOut::describe(std::string_view name, std::string_view help) {
  // No filtering by key here: a recorder that keeps nothing under this name still gets the text.
  for (auto& r : recorders_) r->describe(name, help);
}

}  // namespace trelvon::metrics_bringup
