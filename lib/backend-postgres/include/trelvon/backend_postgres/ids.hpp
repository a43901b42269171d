// Identifiers and instants as the store takes them. The operations take and return the
// engine's identifier types (never nil); a statement binds their `ids::Uuid`, and a UUID read
// back from a row becomes an identifier again (a nil UUID there fails the call with `NilId`).
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/postgres_pool/types.hpp>

namespace trelvon::backend_postgres {

using ids::Uuid;
using InstanceId = ids::InstanceId;
using NodeId = ids::NodeId;
using WorkflowVersionId = ids::WorkflowVersionId;
using UtcMicros = postgres_pool::UtcMicros;

// The raw UUID a statement binds for an identifier.
template <typename Tag>
Uuid to_uuid(const ids::Id<Tag>& id) {
  return id.uuid();
}

}  // namespace trelvon::backend_postgres
