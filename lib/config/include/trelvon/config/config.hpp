// WorkerConfig: every setting of trelvon-node, read once from the environment.
//
//   auto config = config::WorkerConfig::from_env();
//   if (!config) return fail(config.error().message());  // "error reading {} env var: {}"
//   logger.debug("raw config", {{"config", config->debug()}});
//
// `from_env` reads the variables in the order of the fields below and stops at the first one
// that is unreadable; only that one is reported. A variable that is set, even to the empty
// text, is never replaced by its default. Integers and durations must be positive; durations
// larger than the largest representable one saturate to it. `TRELVON_WORKER_COUNT` absent
// means the number of processors available to the process (1 when unknown).
//
// Threads: `from_env` reads the process environment; call it once, at start, before other
// threads change the environment.
#pragma once

#include <trelvon/env/env.hpp>
#include <trelvon/http_config/config.hpp>
#include <trelvon/observability_bringup/config.hpp>
#include <trelvon/secret_string/secret_string.hpp>
#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::config {

using Duration = env::Duration;

// The failure of `WorkerConfig::from_env`: which kind of read failed, with the reader's error.
// Its text is the reader's text unchanged.
struct FromEnvError {
  enum class Kind : std::uint8_t {
    Must,                 // the required database URL
    SocketAddrOrDefault,  // the worker bridge address
    IntOrDefault,         // every integer and duration with a default
    ListOrDefault,        // the user module list
    Int,                  // the two optional integers
    Http,                 // the HTTP settings
    Observability,        // the observability settings
  };
  Kind kind;
  // The reader's error, or the HTTP or observability settings' error.
  std::variant<env::Error, http_config::FromEnvError, observability_bringup::FromEnvError> error;

  // "error reading {} env var: {}" | "http: {}" | "observability: {}"
  [[nodiscard]] std::string message() const;
  // The reader's reason, then the parser's text.
  [[nodiscard]] std::vector<std::string> causes() const;
  // `IntOrDefault(Error { key: "...", reason: ... })`
  [[nodiscard]] std::string debug() const;
};

// The largest each of the node's durations takes; a larger value is refused at start as "error
// reading {name} env var: unable to parse: {value} ms is more than the largest it takes, {largest}
// ms". Counts take any positive 64-bit value (the database pool's any 32-bit one).
namespace bounds {
// Lock lifetimes, their heartbeats and margins, retentions of the in-memory caches, the sleep
// park threshold and the worker attach time-out: a day.
using Lifetime = env::DurationMsAtMost<env::day_ms>;
// A write batch waits at most this long for more items: every write of an instance waits it.
using BatchDelay = env::DurationMsAtMost<env::second_ms>;
// The claim of runnable instances polls at least once a second when there is work.
using WorkloadPoll = env::DurationNsAtMost<env::second_ms * 1'000'000>;
// Due sleeps and schedules are looked for at least once a minute.
using DueTimePoll = env::DurationMsAtMost<env::minute_ms>;
// The caches are swept at least once an hour.
using Sweep = env::DurationMsAtMost<env::hour_ms>;
}  // namespace bounds

struct WorkerConfig {
  secret_string::SecretString database_url;
  std::uint32_t database_max_connections = 25;
  env::SocketAddr worker_grpc_addr;
  std::uint64_t worker_count = 1;
  std::uint64_t concurrent_per_worker = 10;
  std::vector<std::string> user_modules;
  std::optional<std::uint64_t> max_action_lifecycle;
  std::uint64_t max_concurrent_instances = 500;
  Duration lock_ttl{};
  Duration lock_heartbeat{};
  Duration pinning_fencing_margin{};
  Duration workload_poll_interval{};
  std::uint64_t snapshot_batch_max = 256;
  Duration snapshot_batch_delay{};
  std::uint64_t action_effect_reconciler_request_batch_max = 256;
  Duration action_effect_reconciler_request_batch_delay{};
  std::uint64_t workflow_completion_batch_max = 256;
  Duration workflow_completion_batch_delay{};
  std::uint64_t action_effect_reconciler_lock_batch_max = 256;
  Duration action_effect_reconciler_lock_batch_delay{};
  Duration action_effect_reconciler_lock_ttl{};
  Duration action_effect_reconciler_lock_heartbeat{};
  Duration sleep_poll_interval{};
  // An instance that waits only on sleeps waking later than this gives its VM, thread and pin
  // back until the earliest wakes.
  Duration sleep_park_threshold{};
  Duration scheduler_poll_interval{};
  std::uint64_t scheduler_batch_max = 64;
  http_config::HttpConfig http;
  // Always set by `from_env`: the observability database, pools and events pipeline; its URLs
  // default to `database_url`.
  std::optional<observability_bringup::ObservabilityConfig> observability;
  Duration vm_retention{};
  Duration vm_sweep_interval{};
  Duration executable_retention{};
  Duration executable_sweep_interval{};
  // How long a starting worker may take to attach: its Python's start and the user modules'
  // imports, on a machine that may be busy.
  Duration worker_attach_timeout{};
  // Replaced workers that may still drain their actions; absent: `worker_count`.
  std::uint64_t max_draining_workers = 1;
  // What one workflow run may take (`vm_limits_from_env`).
  vm_runtime_core::RunLimits vm_limits{};

  [[nodiscard]] static tl::expected<WorkerConfig, FromEnvError> from_env();

  // `WorkerConfig { database_url: SecretString([REDACTED]), database_max_connections: 25, ... }`
  [[nodiscard]] std::string debug() const;
};

// The lock settings that only work together: the request locks' heartbeat shorter than their
// lifetime (a renewal comes before the lapse), the pins' heartbeat and fencing margin together
// shorter than their lifetime (a refresh comes before the pin is fenced, its lifetime less the
// margin after the last one). The first that is not, named with its value and the largest it
// takes beside the others as they are, a value with which the node starts: "TRELVON_LOCK_
// HEARTBEAT_MS is 3999 ms, not shorter than TRELVON_LOCK_TTL_MS less TRELVON_PINNING_FENCING_
// MARGIN_MS (3000 ms): the largest it takes is 2999 ms" (the heartbeat when it is not shorter
// than the lifetime, else the one of the two set away from its default, the margin first, else
// either), or, when neither the heartbeat nor the margin alone can make them work, the lifetime
// with the smallest it takes; nothing when they all work. Reading refuses a heartbeat or a
// margin over a day naming the same largest.
[[nodiscard]] std::optional<std::string> lock_settings_error(const WorkerConfig& config);

// The bounds of one workflow run, read by both programs, in this order (positive integers; the
// defaults are RunLimits'): TRELVON_VM_MAX_STRING_BYTES, TRELVON_VM_MAX_COLLECTION_ENTRIES,
// TRELVON_VM_MAX_STATE_BYTES, TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS,
// TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS.
[[nodiscard]] tl::expected<vm_runtime_core::RunLimits, env::Error> vm_limits_from_env();
// `RunLimits { max_string_bytes: 33554432, ... }`
[[nodiscard]] std::string vm_limits_debug(const vm_runtime_core::RunLimits& limits);

// A duration in the debug form of the configuration: "15s", "250ms", "1ns", "1.5s".
[[nodiscard]] std::string duration_debug(Duration d);
// A list of texts in debug form: `["a", "b"]`, `[]` when empty.
[[nodiscard]] std::string list_debug(const std::vector<std::string>& items);
// The number of processors available to this process, or 1 when the system cannot tell.
[[nodiscard]] std::uint64_t available_parallelism();

}  // namespace trelvon::config
