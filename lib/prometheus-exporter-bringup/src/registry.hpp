// The registry shared by the Prometheus recorder and its handle.
#pragma once

#include "cells.hpp"

#include <trelvon/metrics/metrics.hpp>
#include <trelvon/prometheus_exporter_bringup/recorder.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::prometheus_exporter_bringup::detail {

enum class Kind { counter, gauge, histogram, summary };

using Labels = std::vector<metrics::Label>;  // sorted by key, keys unique

class Registry {
 public:
  explicit Registry(const Settings& settings);

  std::shared_ptr<CounterCell> counter(const metrics::Key& key);
  std::shared_ptr<GaugeCell> gauge(const metrics::Key& key);
  // A histogram or a summary, by the name's suffix.
  std::shared_ptr<metrics::HistogramFn> histogram(const metrics::Key& key);
  void describe(std::string_view name, std::string_view help);

  std::string render();
  void upkeep();

 private:
  using Cell = std::variant<std::shared_ptr<CounterCell>, std::shared_ptr<GaugeCell>,
                            std::shared_ptr<HistogramCell>, std::shared_ptr<SummaryCell>>;
  struct Family {
    Kind kind;
    std::map<Labels, Cell> series;
  };

  // The cell of `key` as `kind`, created when new; null when the key is refused.
  std::optional<Cell> find_or_add(const metrics::Key& key, Kind kind);
  Cell make_cell(Kind kind) const;
  void refuse(const metrics::Key& key, std::string_view why);

  std::shared_ptr<const std::vector<double>> seconds_bounds_;
  std::shared_ptr<const SummaryShape> summary_shape_;
  std::vector<std::string> bound_texts_;     // the buckets' `le` values
  std::vector<std::string> quantile_texts_;  // the summaries' `quantile` values
  std::atomic<std::size_t> last_render_size_{0};

  std::shared_mutex mutex_;
  std::map<std::string, Family, std::less<>> families_;
  std::set<std::string, std::less<>> taken_;  // every name a family renders
  std::map<std::string, std::string, std::less<>> help_;
  std::set<std::string, std::less<>> refused_;  // names already logged
};

// Text forms of the format.
std::string format_value(double v);
std::string escape_label_value(std::string_view v);
std::string escape_help(std::string_view v);
bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

}  // namespace trelvon::prometheus_exporter_bringup::detail
