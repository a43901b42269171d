// The events pipeline's settings, read from the environment in this order:
//   TRELVON_OBSERVABILITY_EVENTS_SINK_BUFFERS ("3"), _SINK_MAX_BATCH ("256"),
//   _SINK_MAX_DELAY_MS ("1000"), _SINK_FLUSHERS ("1"), _RETENTION_MS ("604800000"),
//   _RETENTION_SWEEP_INTERVAL_MS ("600000"), _RECORD_SNAPSHOT_PERSISTED ("false", exactly
//   "true" or "false").
// Numbers are positive integers; the first unreadable variable is the one reported. The sink's
// ring is read within what it takes: 2 to `lossy_batcher::buffers_limit` buffers, 1 to
// `flushers_limit` flushers and at most one fewer than the buffers, a value outside refused
// naming its setting and the bound.
#pragma once

#include <trelvon/env/env.hpp>
#include <trelvon/lossy_batcher/policy.hpp>
#include <trelvon/vm_driver/observability.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::observability_events_bringup {

using vm_driver::VmDriverHooksPolicy;

class FromEnvError {
 public:
  enum class Kind {
    int_or_default,        // "int or default: {}"
    bool_or_default,       // "bool or default: {}"
    lossy_batcher_policy,  // "lossy batcher policy: {}"
  };
  explicit FromEnvError(Kind kind, env::Error e) : kind_(kind), source_(std::move(e)) {}
  explicit FromEnvError(lossy_batcher::ValidateError e)
      : kind_(Kind::lossy_batcher_policy), source_(std::move(e)) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::variant<env::Error, lossy_batcher::ValidateError> source_;
};

struct ObservabilityEventsConfig {
  lossy_batcher::ValidPolicy lossy_batcher_policy;
  std::chrono::nanoseconds retention;
  std::chrono::nanoseconds retention_sweep_interval;
  VmDriverHooksPolicy vm_driver_hooks_policy;

  [[nodiscard]] static tl::expected<ObservabilityEventsConfig, FromEnvError> from_env();
};

}  // namespace trelvon::observability_events_bringup
