// Value types bound to and read from PostgreSQL: a UUID and a UTC instant in microseconds.
//
// A `uuid` column is read and bound as the engine's `ids::Uuid`; identifier types convert to
// and from it.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/timestamp/timestamp.hpp>

namespace trelvon::postgres_pool {

using ids::Uuid;

// An instant as microseconds since 1970-01-01T00:00:00Z.
using UtcMicros = timestamp::UtcMicros;

}  // namespace trelvon::postgres_pool
