// The statements of the instance-state reads and the decoding of one instance row.
#pragma once

#include <trelvon/observability_state_query_backend/query.hpp>
#include <trelvon/observability_store_postgres/statement.hpp>
#include <trelvon/postgres_pool/rows.hpp>

#include <optional>
#include <string_view>

namespace trelvon::observability_store_postgres::observability_events {

namespace sqb = observability_state_query_backend;

// One column a line, indented by four spaces, opening and closing with a line feed.
inline constexpr std::string_view instance_columns =
    "\n"
    "    vm_id,\n"
    "    last_at,\n"
    "    last_node_id,\n"
    "    last_node_sequence,\n"
    "    last_run_sequence,\n"
    "    last_kind,\n"
    "    run_node_id,\n"
    "    run_started_at,\n"
    "    stopped_at,\n"
    "    stop_kind,\n"
    "    outcome_at,\n"
    "    outcome_kind,\n"
    "    workflow_name,\n"
    "    workflow_version\n";

// Appends the instance-list statement to `statement`.
void push_list_query(Statement& statement, timestamp::UtcMicros from, timestamp::UtcMicros to,
                     std::uint64_t limit, const std::optional<sqb::InstanceCursor>& after);

// The fixed get statement; $1 is the VM id.
[[nodiscard]] std::string get_instance_sql();

// One row of the columns above, decoded in the order: vm_id, last event, latest run (none when
// run_node_id is null, its stop none when stop_kind is null), outcome (none when outcome_kind
// is null), workflow (none when workflow_name is null). A stop kind outside the stops or an outcome
// kind other than the two terminal effects fails with UnexpectedKindError.
[[nodiscard]] tl::expected<sqb::InstanceRecord, postgres_pool::Error> decode_instance(
    const postgres_pool::Rows& rows, std::size_t row);

}  // namespace trelvon::observability_store_postgres::observability_events
