// The statements of the three event reads (every client value bound), and the page assembly.
#pragma once

#include <trelvon/observability_events_query_backend/query.hpp>
#include <trelvon/observability_store_postgres/statement.hpp>

#include <optional>

namespace trelvon::observability_store_postgres::observability_events {

namespace eqb = observability_events_query_backend;
using eqb::decode_event_position;

// Builds the statement without running it. The rows it yields need the names in `event_columns`,
// because `EventColumns::find` locates node_id, node_sequence, at and payload in the result before
// `decode_event` can read a row.
[[nodiscard]] Statement list_events_statement(timestamp::UtcMicros from, timestamp::UtcMicros to,
                                              std::uint64_t limit,
                                              const std::optional<eqb::ListCursor>& after);
// An empty `after` leaves no position to continue from, so it asks for the first page.
[[nodiscard]] Statement tail_statement(ids::NodeId node_id, std::uint64_t limit,
                                       const std::optional<eqb::TailCursor>& after);
// Continues from a `VmTimelineCursor`; list and tail cursors mark places in other reads.
[[nodiscard]] Statement vm_timeline_statement(ids::InstanceId vm_id, std::uint64_t limit,
                                              const std::optional<eqb::VmTimelineCursor>& after);

}  // namespace trelvon::observability_store_postgres::observability_events
