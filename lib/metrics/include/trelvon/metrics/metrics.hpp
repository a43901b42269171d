// Process-wide metrics: named counters, gauges and histograms with labels.
//
//   static const std::string_view name = "trelvon_postgres_queries_total";
//   trelvon::metrics::counter(name, {{"label", "insert:sleep_requests"}}).increment(1);
//   auto h = trelvon::metrics::histogram("trelvon_postgres_query_seconds", {...});
//   { trelvon::metrics::Timed timed{h}; run(); }   // records the elapsed seconds
//
// A recorder may hand out a null handle for a key it does not keep: the handle is then empty
// and its updates cost one null check.
//
// Until a recorder is installed, `counter`/`gauge`/`histogram` return empty handles whose
// updates do nothing (one null check). A recorder is installed at most once and lives until
// the process ends; handles looked up before it was installed stay empty, so programs install
// it at start-up, before components look their handles up.
//
// Threads: every function and every handle method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::metrics {

struct Label {
  std::string key;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
  friend auto operator<=>(const Label&, const Label&) = default;
};

// A metric name with its labels, in the order given.
struct Key {
  std::string name;
  std::vector<Label> labels;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// What a recorder hands out per key; implementations must be thread-safe.
class CounterFn {
 public:
  virtual ~CounterFn() = default;
  virtual void increment(std::uint64_t n) = 0;
  // Raises the counter to `value` when it is larger; a counter never goes down.
  virtual void absolute(std::uint64_t value) = 0;
};
class GaugeFn {
 public:
  virtual ~GaugeFn() = default;
  virtual void set(double value) = 0;
  virtual void increment(double delta) = 0;
  virtual void decrement(double delta) = 0;
};
class HistogramFn {
 public:
  virtual ~HistogramFn() = default;
  virtual void record(double value) = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual std::shared_ptr<CounterFn> register_counter(const Key& key) = 0;
  virtual std::shared_ptr<GaugeFn> register_gauge(const Key& key) = 0;
  virtual std::shared_ptr<HistogramFn> register_histogram(const Key& key) = 0;
  // The help text of every series named `name`; recorders that show none ignore it.
  virtual void describe(std::string_view name, std::string_view help) {
    (void)name;
    (void)help;
  }
};

class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}
  void increment(std::uint64_t n) const {
    if (fn_) fn_->increment(n);
  }
  void absolute(std::uint64_t value) const {
    if (fn_) fn_->absolute(value);
  }
  bool empty() const { return !fn_; }

 private:
  std::shared_ptr<CounterFn> fn_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}
  void set(double value) const {
    if (fn_) fn_->set(value);
  }
  void increment(double delta) const {
    if (fn_) fn_->increment(delta);
  }
  void decrement(double delta) const {
    if (fn_) fn_->decrement(delta);
  }
  bool empty() const { return !fn_; }

 private:
  std::shared_ptr<GaugeFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}
  void record(double value) const {
    if (fn_) fn_->record(value);
  }
  bool empty() const { return !fn_; }

 private:
  std::shared_ptr<HistogramFn> fn_;
};

// Installs the process's recorder. Returns false (and keeps the first) when one is installed.
bool install_recorder(std::shared_ptr<Recorder> recorder);
// The installed recorder, or null.
Recorder* recorder();

Counter counter(std::string_view name, std::initializer_list<Label> labels = {});
Gauge gauge(std::string_view name, std::initializer_list<Label> labels = {});
Histogram histogram(std::string_view name, std::initializer_list<Label> labels = {});
// Passes a help text to the installed recorder; nothing without one.
void describe(std::string_view name, std::string_view help);

// Records, once, the seconds elapsed since construction into the histogram: at `finish()` or
// at destruction, whichever comes first (so a failed or abandoned scope is timed too).
class Timed {
 public:
  explicit Timed(Histogram histogram)
      : histogram_(std::move(histogram)), start_(std::chrono::steady_clock::now()) {}
  ~Timed() { finish(); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

  void finish() {
    if (recorded_) return;
    recorded_ = true;
    if (histogram_.empty()) return;
    auto elapsed = std::chrono::steady_clock::now() - start_;
    histogram_.record(std::chrono::duration<double>(elapsed).count());
  }

 private:
  Histogram histogram_;
  std::chrono::steady_clock::time_point start_;
  bool recorded_ = false;
};

}  // namespace trelvon::metrics
