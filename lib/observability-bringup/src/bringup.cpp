#include <trelvon/essential_metrics_bringup/bringup.hpp>
#include <trelvon/observability_bringup/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>

#include <fmt/format.h>

namespace trelvon::observability_bringup {

namespace osp = observability_store_postgres;

std::string StartError::message() const {
  static constexpr const char* prefixes[] = {
      "bringing up the observability write pool: ", "bringing up the observability read pool: ",
      "migrating the observability store: ", "starting the observability tasks: "};
  return prefixes[source_.index()] + std::visit([](const auto& e) { return e.message(); }, source_);
}

std::vector<std::string> StartError::causes() const {
  return std::visit(
      [](const auto& e) {
        std::vector<std::string> out{e.message()};
        for (auto& c : e.causes()) out.push_back(std::move(c));
        return out;
      },
      source_);
}

std::string StartError::debug() const {
  static constexpr const char* names[] = {"WriteSchemaPool", "ReadSchemaPool", "Migrate", "Spawn"};
  return fmt::format("{}({})", names[source_.index()],
                     std::visit([](const auto& e) { return e.debug(); }, source_));
}

tl::expected<Started, StartError> start(managed_spawner::Spawn& spawner, Params params) {
  const auto& pg = std::get<osp::PostgresConfig>(params.config.db.backend);
  {
    // Without the bounds: a migration waits for another node's run to end (an advisory lock),
    // and may take as long as its tables need. The second connection looks at what a try that
    // waits for a lock waits behind.
    auto pool = osp::open_write_pool(osp::PoolConfig{pg.write.url, 2, pg.write.statement_timeout},
                                     {.give_up_connecting = params.bounds.give_up_connecting});
    if (!pool) return tl::unexpected(StartError(std::move(pool.error())));
    backend_postgres_migrations::RunOptions options;
    options.stop_requested = [&params] { return params.stop.is_cancelled(); };
    if (auto migrated = observability_store_postgres_migrations::run(*pool, options); !migrated) {
      return tl::unexpected(StartError(std::move(migrated.error())));
    }
    pool->close();
  }
  auto write_pool = osp::open_write_pool(pg.write, params.bounds);
  if (!write_pool) return tl::unexpected(StartError(std::move(write_pool.error())));
  auto read_pool = osp::open_read_pool(pg.read, params.bounds);
  if (!read_pool) return tl::unexpected(StartError(std::move(read_pool.error())));
  osp::Store write(std::move(*write_pool));
  osp::Store read(std::move(*read_pool));
  if (auto essential = essential_metrics_bringup::start(
          spawner, params.config.essential_metrics, params.node_id, write,
          std::move(params.essential_metrics), params.stop.child(), params.drain.child());
      !essential) {
    return tl::unexpected(StartError(essential.error()));
  }
  auto events = observability_events_bringup::start(
      spawner, params.config.observability_events, params.node_id, write, read,
      std::move(params.stop), std::move(params.drain));
  if (!events) return tl::unexpected(StartError(events.error()));
  return Started{std::move(write), std::move(read), std::move(events->emitter),
                 events->vm_driver_hooks_policy};
}

}  // namespace trelvon::observability_bringup
