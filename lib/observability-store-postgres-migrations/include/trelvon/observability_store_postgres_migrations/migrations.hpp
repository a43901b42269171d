// The observability schema's migrations, applied by the engine's migration runner.
//
//   auto pool = postgres_schema_pool::connect_creating_schema(url, options, "observability");
//   if (auto r = observability_store_postgres_migrations::run(*pool); !r) fail(r.error());
//
// The pool's search path must name the observability schema: the tables and the runner's
// bookkeeping table `_schema_migrations` are created there, apart from the engine schema's.
// Versions: 1 "essential metrics node samples", 2 "observability events", 3 "observability
// events vm timeline", 4 "observability vm instances" (with the trigger
// `observability_events_absorb_into_vm_instances` that folds each inserted batch into
// `observability_vm_instances`), 5 "essential metrics observability events dropped", 6
// "observability vm instances absorb schema qualified" (the same function, its tables named
// with their schema), 7 "node user modules", 8 "observability vm instances workflow" (the
// workflow's name and version, kept from the latest run's start by the trigger
// `observability_events_absorb_workflow_into_vm_instances`, which fires after the first), 9 "vm
// instances pages keep room for rewrites".
// `run` blocks the calling thread; nodes starting together migrate one at a time. Versions 4
// and 8, which change the events' table and the instances', take the events first, as an event
// insert does (its triggers then write the instances). Beside running nodes, `run` gives way
// to them as the engine's runner does (`RunOptions`).
#pragma once

#include <trelvon/backend_postgres_migrations/migrations.hpp>

#include <span>

namespace trelvon::observability_store_postgres_migrations {

[[nodiscard]] std::span<const backend_postgres_migrations::Migration> migrations();

[[nodiscard]] tl::expected<void, backend_postgres_migrations::Error> run(
    const postgres_pool::Pool& pool, const backend_postgres_migrations::RunOptions& options = {});

}  // namespace trelvon::observability_store_postgres_migrations
