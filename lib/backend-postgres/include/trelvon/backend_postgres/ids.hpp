// Identifiers and instants as the store binds them. This is the one place where the engine's
// identifier types meet the database: each id is a 16-byte UUID.
#pragma once

#include <trelvon/postgres_pool/types.hpp>

namespace trelvon::backend_postgres {

using Uuid = postgres_pool::Uuid;
using InstanceId = Uuid;
using NodeId = Uuid;
using WorkflowVersionId = Uuid;
using UtcMicros = postgres_pool::UtcMicros;

}  // namespace trelvon::backend_postgres
