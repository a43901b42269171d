/*
 * Turns the settings and a Postgres backend into the scheduler loop's parameters and hands the
 * spawner a closure that runs the loop and returns its result as the task's outcome.
 */
#include <trelvon/scheduler_bringup/bringup.hpp>

#include <trelvon/log/log.hpp>
#include <trelvon/scheduler/scheduler.hpp>

#include <memory>
#include <utility>

namespace trelvon::scheduler_bringup {
namespace {

const log::Logger logger{"trelvon_scheduler_bringup"};

}  // namespace

tl::expected<void, task_kit::SpawnError> start(managed_spawner::Spawn& spawner, Settings settings,
                                               backend_postgres::PostgresBackend backend,
                                               task_kit::CancellationToken stop) {
  scheduler::Params params{
      .poll_interval = settings.poll_interval,
      .batch_max = settings.batch_max,
      .backend = std::make_shared<scheduler::PostgresSchedulerBackend>(std::move(backend))};
  // The closure owns params and stop, since it may still run after start has returned.
  return spawner.spawn(task_name,
                       [params = std::move(params),
                        stop = std::move(stop)]() -> tl::expected<void, scheduler::Error> {
                         auto ended = scheduler::run(params, stop);
                         // Logged for a successful end alone; an error goes to the spawner
                         // unlogged here.
                         if (ended) logger.info("scheduler stopped");
                         return ended;
                       });
}

}  // namespace trelvon::scheduler_bringup
