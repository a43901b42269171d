/*
 * Keeps metric values in ordered maps inside one State that the recorder shares with the handles
 * it gives out. A handle carries its own copy of the key and changes the map entry under the
 * State's mutex; the reading methods take the same mutex. Because handles co-own the State, they
 * stay usable after the recorder is gone.
 */
#include <trelvon/metrics/debugging_recorder.hpp>

#include <algorithm>

namespace trelvon::metrics {

struct DebuggingRecorder::State {
  mutable std::mutex mutex;
  std::map<Key, std::uint64_t> counters;
  std::map<Key, double> gauges;
  std::map<Key, std::vector<double>> histograms;
};

namespace {

using State = DebuggingRecorder::State;

}  // namespace

// Defined here because State is an incomplete type in the header.
std::shared_ptr<DebuggingRecorder::State> DebuggingRecorder::make_state() {
  return std::make_shared<State>();
}

namespace {

class DebugCounter final : public CounterFn {
 public:
  DebugCounter(std::shared_ptr<State> s, Key k) : s_(std::move(s)), k_(std::move(k)) {}
  void increment(std::uint64_t n) override {
    std::lock_guard lock(s_->mutex);
    // operator[] starts a missing entry at 0, so the first increment(2) stores 2.
    s_->counters[k_] += n;
  }
  void absolute(std::uint64_t v) override {
    std::lock_guard lock(s_->mutex);
    auto& c = s_->counters[k_];
    // Keeps the larger value: absolute(10) on 2 gives 10, and absolute(4) after that leaves 10.
    c = std::max(c, v);
  }

 private:
  std::shared_ptr<State> s_;
  Key k_;
};

class DebugGauge final : public GaugeFn {
 public:
  DebugGauge(std::shared_ptr<State> s, Key k) : s_(std::move(s)), k_(std::move(k)) {}
  void set(double v) override {
    std::lock_guard lock(s_->mutex);
    s_->gauges[k_] = v;
  }
  void increment(double d) override {
    std::lock_guard lock(s_->mutex);
    s_->gauges[k_] += d;
  }
  void decrement(double d) override {
    std::lock_guard lock(s_->mutex);
    s_->gauges[k_] -= d;
  }

 private:
  std::shared_ptr<State> s_;
  Key k_;
};

class DebugHistogram final : public HistogramFn {
 public:
  DebugHistogram(std::shared_ptr<State> s, Key k) : s_(std::move(s)), k_(std::move(k)) {}
  void record(double v) override {
    std::lock_guard lock(s_->mutex);
    s_->histograms[k_].push_back(v);
  }

 private:
  std::shared_ptr<State> s_;
  Key k_;
};

}  // namespace

// Registering adds no map entry; the first update does. Two handles for equal keys update the same
// entry.
std::shared_ptr<CounterFn> DebuggingRecorder::register_counter(const Key& key) {
  return std::make_shared<DebugCounter>(state_, key);
}
std::shared_ptr<GaugeFn> DebuggingRecorder::register_gauge(const Key& key) {
  return std::make_shared<DebugGauge>(state_, key);
}
std::shared_ptr<HistogramFn> DebuggingRecorder::register_histogram(const Key& key) {
  return std::make_shared<DebugHistogram>(state_, key);
}

std::uint64_t DebuggingRecorder::counter_value(const Key& key) const {
  std::lock_guard lock(state_->mutex);
  // find rather than operator[], so that reading does not create an entry.
  auto it = state_->counters.find(key);
  return it == state_->counters.end() ? 0 : it->second;
}

double DebuggingRecorder::gauge_value(const Key& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->gauges.find(key);
  return it == state_->gauges.end() ? 0.0 : it->second;
}

std::vector<double> DebuggingRecorder::histogram_values(const Key& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->histograms.find(key);
  // Returns a copy made under the lock, so later records do not change it.
  return it == state_->histograms.end() ? std::vector<double>{} : it->second;
}

std::vector<Key> DebuggingRecorder::histogram_keys(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Key> out;
  // Keys come out in map order, by name and then labels. Label order is part of a key, so the same
  // labels in another order are a separate entry.
  for (const auto& [k, v] : state_->histograms) {
    if (k.name == name) out.push_back(k);
  }
  return out;
}

// Empties the maps but keeps the State. A handle at 5 that adds 2 after a clear therefore reads 2.
void DebuggingRecorder::clear() {
  std::lock_guard lock(state_->mutex);
  state_->counters.clear();
  state_->gauges.clear();
  state_->histograms.clear();
}

}  // namespace trelvon::metrics
