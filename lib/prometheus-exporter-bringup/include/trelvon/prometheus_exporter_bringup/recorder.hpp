// The Prometheus recorder: keeps every metric of the process in one registry and renders it in
// the Prometheus text exposition format 0.0.4.
//
//   auto built = prometheus_exporter_bringup::build();
//   if (!built) fail(built.error().message());
//   metrics::install_recorder(built->recorder);     // or through the fan-out of metrics-bringup
//   std::string body = built->handle.render();      // served on "/metrics"
//   built->handle.run_upkeep();                     // every few seconds (see `upkeep`)
//
// Families and series:
// - A counter is a `counter` family, a gauge a `gauge` family. A histogram whose name ends in
//   "_seconds" is a `histogram` family with the buckets of `Settings::seconds_buckets`
//   (cumulative `_bucket` lines ending in le="+Inf", then `_sum` and `_count`); every other
//   histogram is a `summary` family: its quantiles cover the observations of the last
//   `summary_window` (in `summary_slots` rotating parts, so between (slots - 1) / slots of the
//   window and the whole of it), its `_sum` and `_count` every observation since the start.
// - A series is a label set; labels are compared and rendered sorted by key, so the same labels
//   given in another order name the same series. Registering a key twice returns the same
//   cell: no series is ever rendered twice.
// - A key that cannot be rendered validly gets an empty (null) handle and is logged once at
//   WARN "metric refused": a name or label name outside the format's character set, a label
//   key given twice or reserved ("__" prefix, "le" on histograms, "quantile" on summaries), a
//   name already used by another kind, or a name that would clash with the `_bucket`, `_sum`
//   or `_count` lines of another family.
// - Each family has a "# HELP" line (the text given to `describe`, else the family's name) and
//   a "# TYPE" line. Families are rendered sorted by name, series sorted by labels.
//
// Threads: handles are lock-free atomics and may be used from any thread; registration,
// `render` and `run_upkeep` may run concurrently with each other and with the handles.
// NaN observations are ignored by histograms and summaries.
#pragma once

#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace trelvon::prometheus_exporter_bringup {

// The bucket upper bounds of every histogram whose name ends in "_seconds".
inline constexpr std::array<double, 19> seconds_buckets{
    0.00001, 0.00003, 0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.25,
    0.5,     1,       2.5,    5,      10,    30,    60,   300,  600};

inline constexpr std::array<double, 5> default_quantiles{0.5, 0.9, 0.95, 0.99, 0.999};

struct Settings {
  std::vector<double> seconds_buckets{prometheus_exporter_bringup::seconds_buckets.begin(),
                                      prometheus_exporter_bringup::seconds_buckets.end()};
  std::chrono::nanoseconds summary_window = std::chrono::seconds(600);
  std::size_t summary_slots = 4;
  std::vector<double> quantiles{default_quantiles.begin(), default_quantiles.end()};
  // Drives the summary windows; tests pass a ManualClock. Must outlive the recorder.
  const task_kit::Clock* clock = &task_kit::system_clock();
};

class BuildError {
 public:
  enum class Kind {
    buckets,    // "histogram buckets must be finite and strictly ascending"
    quantiles,  // "summary quantile {} is not between 0 and 1"
    window,     // "the summary window must be positive and hold at least two slots"
  };
  static BuildError of(Kind kind, double value = 0) { return BuildError(kind, value); }
  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;

 private:
  BuildError(Kind kind, double value) : kind_(kind), value_(value) {}
  Kind kind_;
  double value_;
};

namespace detail {
class Registry;
}

// Renders the registry and runs its upkeep; copies share the registry.
class PrometheusHandle {
 public:
  explicit PrometheusHandle(std::shared_ptr<detail::Registry> registry)
      : registry_(std::move(registry)) {}
  // The whole exposition, every line ending in "\n".
  [[nodiscard]] std::string render() const;
  // Moves the summary windows on: the observations older than the window leave the quantiles.
  void run_upkeep() const;

 private:
  std::shared_ptr<detail::Registry> registry_;
};

class PrometheusRecorder final : public metrics::Recorder {
 public:
  explicit PrometheusRecorder(std::shared_ptr<detail::Registry> registry)
      : registry_(std::move(registry)) {}
  std::shared_ptr<metrics::CounterFn> register_counter(const metrics::Key& key) override;
  std::shared_ptr<metrics::GaugeFn> register_gauge(const metrics::Key& key) override;
  std::shared_ptr<metrics::HistogramFn> register_histogram(const metrics::Key& key) override;
  void describe(std::string_view name, std::string_view help) override;

 private:
  std::shared_ptr<detail::Registry> registry_;
};

struct Built {
  std::shared_ptr<PrometheusRecorder> recorder;
  PrometheusHandle handle;
};

// The recorder and its handle over one new registry.
[[nodiscard]] tl::expected<Built, BuildError> build(Settings settings = {});

}  // namespace trelvon::prometheus_exporter_bringup
