/*
 * Validates the settings and builds one registry that the recorder and the handle share: the
 * recorder registers metrics in it, the handle renders and maintains it. The cells and the
 * registry rely on what `build` checks and do not check it again.
 */
#include "registry.hpp"

#include <trelvon/prometheus_exporter_bringup/recorder.hpp>

#include <fmt/format.h>

#include <cmath>

namespace trelvon::prometheus_exporter_bringup {

std::string BuildError::message() const {
  switch (kind_) {
    case Kind::buckets:
      return "histogram buckets must be finite and strictly ascending";
    case Kind::quantiles:
      return fmt::format("summary quantile {} is not between 0 and 1", value_);
    case Kind::window:
      break;
  }
  return "the summary window must be positive and hold at least two slots";
}

std::string BuildError::debug() const {
  switch (kind_) {
    case Kind::buckets:
      return "Buckets";
    case Kind::quantiles:
      return fmt::format("Quantiles({})", value_);
    case Kind::window:
      break;
  }
  return "Window";
}

std::string PrometheusHandle::render() const {
  return registry_->render();
}

void PrometheusHandle::run_upkeep() const {
  registry_->upkeep();
}

std::shared_ptr<metrics::CounterFn> PrometheusRecorder::register_counter(const metrics::Key& key) {
  return registry_->counter(key);
}

std::shared_ptr<metrics::GaugeFn> PrometheusRecorder::register_gauge(const metrics::Key& key) {
  return registry_->gauge(key);
}

std::shared_ptr<metrics::HistogramFn> PrometheusRecorder::register_histogram(
    const metrics::Key& key) {
  return registry_->histogram(key);
}

void PrometheusRecorder::describe(std::string_view name, std::string_view help) {
  registry_->describe(name, help);
}

tl::expected<Built, BuildError> build(Settings settings) {
  const auto& b = settings.seconds_buckets;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // `HistogramCell::record` does a binary search over the bounds, which needs them sorted, and
    // rendering adds the +Inf bucket itself, so an infinite bound would repeat it. An empty list
    // passes and leaves +Inf alone.
    if (!std::isfinite(b[i]) || (i > 0 && b[i] <= b[i - 1])) {
      return tl::unexpected(BuildError::of(BuildError::Kind::buckets));
    }
  }
  for (double q : settings.quantiles) {
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(q >= 0 && q <= 1)) return tl::unexpected(BuildError::of(BuildError::Kind::quantiles, q));
  }
  // Zero slots are refused just below; the maximum keeps this division from dividing by zero
  // before that.
  const auto slot = settings.summary_window / std::max<std::size_t>(settings.summary_slots, 1);
  // `SummaryCell::rotate` divides by the slot width, so a width of zero must not get through.
  if (settings.summary_slots < 2 || slot <= std::chrono::nanoseconds::zero() ||
      settings.clock == nullptr) {
    return tl::unexpected(BuildError::of(BuildError::Kind::window));
  }
  auto registry = std::make_shared<detail::Registry>(settings);
  return Built{std::make_shared<PrometheusRecorder>(registry), PrometheusHandle(registry)};
}

}  // namespace trelvon::prometheus_exporter_bringup
