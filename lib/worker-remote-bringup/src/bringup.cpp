/*
 * Starts the worker bridge first and the pool second, because the workers' spec needs the address
 * the bridge reports and the pool needs the bridge's registry. A failure at either step ends the
 * start and comes back as a StartError whose variant index tells the two apart: 0 for the bridge,
 * 1 for the pool. The error's texts branch on that index.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/worker_remote_bringup/bringup.hpp>

namespace trelvon::worker_remote_bringup {

namespace {
const log::Logger logger{"trelvon_worker_remote_bringup"};
}

std::string StartError::message() const {
  // get_if gives null when the other alternative is held, so once index 0 misses, the lookup of
  // index 1 can be dereferenced.
  if (const auto* b = std::get_if<0>(&kind)) return "bridge: " + b->message();
  return "pool: " + std::get_if<1>(&kind)->message();
}

std::vector<std::string> StartError::causes() const {
  if (const auto* b = std::get_if<0>(&kind)) return {b->message()};
  // The pool's message already ends with the worker's own cause: listed again, the report would
  // say the same thing twice.
  return {};
}

std::string StartError::debug() const {
  if (const auto* b = std::get_if<0>(&kind)) return "Bridge(" + b->debug() + ")";
  return "Pool(" + std::get_if<1>(&kind)->debug() + ")";
}

tl::expected<Started, StartError> start(managed_spawner::Spawn& spawner,
                                        const task_kit::CancellationToken& stop,
                                        std::shared_ptr<const worker_python::PreparedSpec> spec,
                                        const WorkerSettings& settings) {
  auto bridge = worker_remote_bridge_bringup::start(settings.worker_grpc_addr, spawner, stop);
  if (!bridge) return tl::unexpected(StartError{bridge.error()});
  auto worker_spec = std::make_shared<worker_python::Spec>(std::move(spec), bridge->address);
  auto pool =
      worker_process_pool::Pool::create({.count = settings.worker_count,
                                         .concurrency = settings.concurrent_per_worker,
                                         .max_action_lifecycle = settings.max_action_lifecycle,
                                         .max_draining = settings.max_draining_workers},
                                        worker_spec, bridge->registry, stop);
  // The bridge has already started here; cancelling `stop` is left to the caller.
  if (!pool) return tl::unexpected(StartError{std::move(pool.error())});
  logger.info("worker pool started",
              {{"worker_pool_size", settings.worker_count}, {"bridge_addr", bridge->address}});
  return Started{std::move(*pool), bridge->address};
}

}  // namespace trelvon::worker_remote_bringup
