// The node's observability bring-up: opens the store and starts the essential-metrics and the
// events pipelines.
//
//   auto obs = observability_bringup::start(
//       spawner, {config, node_id, sampler_cells, stop.child(), drain.child()});
//   if (!obs) return start_up_error(obs.error());   // "bringing up the observability ..."
//   // obs->emitter and obs->vm_driver_hooks_policy go to the VM runtime factory;
//   // obs->read serves the HTTP routes.
//
// Steps, in order: run the observability migrations on a pool of their own (creating the
// schema `observability`; they wait for another node's run), open the write pool and the
// read-only read pool (requiring the schema) with `Params::bounds`, build
// the write and read `Store`s, start the essential-metrics pipeline (sampler and retention on
// `stop`, its batcher on `drain`), then the events pipeline (its batcher on `drain`, its
// retention on `stop`). Nothing is started when one of the first three steps fails. Blocks the
// calling thread (database round trips); call it once, from the node's start-up.
#pragma once

#include <trelvon/backend_postgres_migrations/migrations.hpp>
#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/observability_bringup/config.hpp>
#include <trelvon/observability_events_bringup/bringup.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres/store.hpp>

#include <variant>

namespace trelvon::observability_bringup {

class StartError {
 public:
  enum class Kind {
    write_schema_pool,  // "bringing up the observability write pool: {}"
    read_schema_pool,   // "bringing up the observability read pool: {}"
    migrate,            // "migrating the observability store: {}"
    spawn,              // "starting the observability tasks: {}"
  };
  using Source = std::variant<observability_store_postgres::SchemaPoolError,
                              observability_store_postgres::ReadSchemaPoolError,
                              backend_postgres_migrations::Error, task_kit::SpawnError>;
  explicit StartError(Source source) : source_(std::move(source)) {}
  Kind kind() const { return static_cast<Kind>(source_.index()); }
  const Source& source() const { return source_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  Source source_;
};

struct Started {
  observability_store_postgres::Store write;
  observability_store_postgres::Store read;
  std::shared_ptr<observability_events_bringup::Emitter> emitter;
  vm_driver::VmDriverHooksPolicy vm_driver_hooks_policy;
};

// The parameters of one bring-up.
struct Params {
  const ObservabilityConfig& config;
  ids::NodeId node_id;
  essential_metrics_sampler::Cells essential_metrics;  // from the recorder's installation
  task_kit::CancellationToken stop;                    // a child of the node's stop token
  task_kit::CancellationToken drain;                   // a child of the node's drain token
  // What bounds the statements of both pools (the sweepers', the batchers', the readers'); the
  // migrations run on a pool of their own without them.
  observability_store_postgres::StatementBounds bounds{};
};

[[nodiscard]] tl::expected<Started, StartError> start(managed_spawner::Spawn& spawner,
                                                      Params params);

}  // namespace trelvon::observability_bringup
