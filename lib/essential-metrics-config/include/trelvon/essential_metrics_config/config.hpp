// The essential-metrics settings, read from the environment in this order (defaults in
// brackets; each a positive integer):
//   TRELVON_ESSENTIAL_METRICS_SAMPLE_INTERVAL_MS ("10000"), _SINK_BUFFERS ("3"),
//   _SINK_MAX_BATCH ("64"), _SINK_MAX_DELAY_MS ("5000"), _SINK_FLUSHERS ("1"),
//   _RETENTION_MS ("604800000"), _RETENTION_SWEEP_INTERVAL_MS ("600000").
//
//   auto c = EssentialMetricsConfig::from_env();
//   if (!c) fail(c.error().message());   // "int or default: error reading ..._SINK_BUFFERS ..."
//
// The first unreadable variable is the one reported. The sink's ring is read within what it
// takes: 2 to `lossy_batcher::buffers_limit` buffers, 1 to `flushers_limit` flushers and at
// most one fewer than the buffers, a value outside refused naming its setting and the bound.
#pragma once

#include <trelvon/env/env.hpp>
#include <trelvon/lossy_batcher/policy.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::essential_metrics_config {

class FromEnvError {
 public:
  enum class Kind {
    int_or_default,        // "int or default: {}"
    lossy_batcher_policy,  // "lossy batcher policy: {}"
  };
  explicit FromEnvError(env::Error e) : source_(std::move(e)) {}
  explicit FromEnvError(lossy_batcher::ValidateError e) : source_(std::move(e)) {}
  Kind kind() const { return static_cast<Kind>(source_.index()); }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  std::variant<env::Error, lossy_batcher::ValidateError> source_;
};

struct EssentialMetricsConfig {
  std::chrono::nanoseconds sample_interval;
  lossy_batcher::ValidPolicy lossy_batcher_policy;
  std::chrono::nanoseconds retention;
  std::chrono::nanoseconds retention_sweep_interval;

  // "EssentialMetricsConfig { sample_interval: 10000ms, lossy_batcher_policy: ..., ... }"
  std::string debug() const;

  [[nodiscard]] static tl::expected<EssentialMetricsConfig, FromEnvError> from_env();
};

}  // namespace trelvon::essential_metrics_config
