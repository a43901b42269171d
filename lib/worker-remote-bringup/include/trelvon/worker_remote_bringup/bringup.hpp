// Brings the action workers up: the worker bridge (its listener and task), then the pool of
// Python workers told the bridge's bound address.
//
//   auto started = worker_remote_bringup::start(spawner, stop, prepared_spec,
//                                               {.worker_grpc_addr = "127.0.0.1:24118",
//                                                .worker_count = 4});
//   if (!started) return fail(started.error().message());      // "bridge: ..." | "pool: ..."
//   auto running = worker_remote_pool::run(started->pool, loop_token);
//
// Blocks until every worker has attached (or the first one failed; then the others are
// stopped). The caller starts the task "worker pool loop" (see worker-remote-pool).
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/worker_process_pool/pool.hpp>
#include <trelvon/worker_python/worker_command.hpp>
#include <trelvon/worker_remote_bridge_bringup/bringup.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace trelvon::worker_remote_bringup {

struct WorkerSettings {
  std::string worker_grpc_addr = "127.0.0.1:24118";  // TRELVON_WORKER_GRPC_ADDR
  std::uint64_t worker_count = 1;                    // TRELVON_WORKER_COUNT
  std::uint64_t concurrent_per_worker = 10;          // TRELVON_CONCURRENT_PER_WORKER
  std::optional<std::uint64_t> max_action_lifecycle = std::nullopt;  // TRELVON_MAX_ACTION_LIFECYCLE
  std::uint64_t max_draining_workers = 0;  // TRELVON_MAX_DRAINING_WORKERS; 0: worker_count
};

struct StartError {
  std::variant<worker_remote_bridge_bringup::StartError, worker_process_pool::InitError> kind;
  // "bridge: {}" | "pool: {}"
  [[nodiscard]] std::string message() const;
  // The bridge's error; none for the pool, whose message names the worker's cause itself.
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

struct Started {
  std::shared_ptr<worker_process_pool::Pool> pool;
  std::string bridge_address;
};

[[nodiscard]] tl::expected<Started, StartError> start(
    managed_spawner::Spawn& spawner, const task_kit::CancellationToken& stop,
    std::shared_ptr<const worker_python::PreparedSpec> spec, const WorkerSettings& settings);

}  // namespace trelvon::worker_remote_bringup
