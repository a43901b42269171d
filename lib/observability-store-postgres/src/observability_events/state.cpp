/*
 * Reads the state kept for each VM instance: its last event, latest run, outcome and workflow.
 * list_instances pages through a time range, newest first, and get_instance looks up one id. Both
 * select instance_columns and pass their rows to decode_instance, so a change to that column list
 * must be matched there. The last event is required, while each other part hangs on one nullable
 * column that says whether it exists.
 */
#include <trelvon/observability_store_postgres/observability_events/common.hpp>
#include <trelvon/observability_store_postgres/observability_events/state.hpp>

namespace trelvon::observability_store_postgres {

namespace pg = postgres_pool;
namespace oep = observability_events_payload;

namespace observability_events {
namespace {

// The group a stop_kind must belong to; decode_instance refuses a known kind from another group.
constexpr std::uint8_t vm_stopped_group = 4;

// T follows from the getter passed in: with &pg::Rows::opt_text the result holds an optional, so
// the caller can tell null from a value, while &pg::Rows::text yields the plain type. The oid must
// be the type that the getter reads.
template <typename T>
tl::expected<T, pg::Error> column_value(
    const pg::Rows& rows, std::size_t row, std::string_view name, std::uint32_t oid,
    tl::expected<T, pg::Error> (pg::Rows::*get)(std::size_t, const pg::Column&) const) {
  auto column = rows.column(name, oid);
  if (!column) return tl::unexpected(column.error());
  return (rows.*get)(row, *column);
}

// Two checks can fail here, reading the uuid and turning it into an IdT. The second error knows
// nothing of the row, so the column name is put in front, as in "last_node_id: ...".
template <typename IdT>
tl::expected<IdT, pg::Error> id_value(const pg::Rows& rows, std::size_t row,
                                      std::string_view name) {
  auto uuid = column_value(rows, row, name, pg::oid::uuid, &pg::Rows::uuid);
  if (!uuid) return tl::unexpected(uuid.error());
  auto id = IdT::from_uuid(*uuid);
  if (!id)
    return tl::unexpected(pg::Error::decode(std::string(name) + ": " + id.error().message()));
  return *id;
}

}  // namespace

// Appends to the caller's statement instead of returning one. `from` is included and `to` is not.
// vm_id breaks ties between instances with equal last_at, so a page that ends among them resumes
// at the next lower vm_id.
void push_list_query(Statement& s, timestamp::UtcMicros from, timestamp::UtcMicros to,
                     std::uint64_t limit, const std::optional<sqb::InstanceCursor>& after) {
  s.push("\n        SELECT ")
      .push(instance_columns)
      .push("\n        FROM observability_vm_instances\n        WHERE last_at >= ")
      .bind_timestamptz(from)
      .push(" AND last_at < ")
      .bind_timestamptz(to);
  if (after) {
    s.push(" AND (last_at, vm_id) < (")
        .bind_timestamptz(after->last_at)
        .push(", ")
        .bind_uuid(after->vm_id.uuid())
        .push(")");
  }
  s.push(" ORDER BY last_at DESC, vm_id DESC LIMIT ").bind_int8(to_bigint(limit));
}

// The text does not depend on the id, which is bound as $1, so get_instance can build it once and
// keep it.
std::string get_instance_sql() {
  std::string sql = "\n            SELECT ";
  sql += instance_columns;
  sql +=
      "\n            FROM observability_vm_instances"
      "\n            WHERE vm_id = $1"
      "\n            ";
  return sql;
}

// Reads the required columns first, then the optional parts, and stops at the first error.
// last_kind is fetched early but decoded after the sequences, so a negative sequence is reported
// ahead of an unknown kind.
tl::expected<sqb::InstanceRecord, pg::Error> decode_instance(const pg::Rows& rows,
                                                             std::size_t row) {
  auto vm_id = id_value<ids::InstanceId>(rows, row, "vm_id");
  if (!vm_id) return tl::unexpected(vm_id.error());
  auto last_kind_text = column_value(rows, row, "last_kind", pg::oid::text, &pg::Rows::text);
  if (!last_kind_text) return tl::unexpected(last_kind_text.error());
  auto last_at = column_value(rows, row, "last_at", pg::oid::timestamptz, &pg::Rows::timestamptz);
  if (!last_at) return tl::unexpected(last_at.error());
  auto last_node_id = id_value<ids::NodeId>(rows, row, "last_node_id");
  if (!last_node_id) return tl::unexpected(last_node_id.error());
  auto raw_node_sequence =
      column_value(rows, row, "last_node_sequence", pg::oid::int8, &pg::Rows::int8);
  if (!raw_node_sequence) return tl::unexpected(raw_node_sequence.error());
  auto node_sequence = decode_node_sequence(*raw_node_sequence);
  if (!node_sequence) return tl::unexpected(node_sequence.error());
  auto raw_run_sequence =
      column_value(rows, row, "last_run_sequence", pg::oid::int8, &pg::Rows::int8);
  if (!raw_run_sequence) return tl::unexpected(raw_run_sequence.error());
  auto run_sequence = decode_run_sequence(*raw_run_sequence);
  if (!run_sequence) return tl::unexpected(run_sequence.error());
  auto last_kind = decode_kind(*last_kind_text);
  if (!last_kind) return tl::unexpected(last_kind.error());

  // The optional parts start empty, and each is filled below only if its leading column is not
  // null.
  sqb::InstanceRecord record{
      *vm_id, sqb::LastEvent{*last_at, *last_node_id, *node_sequence, *run_sequence, *last_kind},
      std::nullopt, std::nullopt};

  // A null run_node_id means no run, and then the start and stop columns are not looked at. Once
  // it is set, run_started_at is read as a required value.
  auto run_node = column_value(rows, row, "run_node_id", pg::oid::uuid, &pg::Rows::opt_uuid);
  if (!run_node) return tl::unexpected(run_node.error());
  if (*run_node) {
    // The outer dereference unwraps the expected and the inner one the optional. id_value reads
    // through the getter that is not optional, so the conversion and its error prefix are repeated
    // here.
    auto run_node_id = ids::NodeId::from_uuid(**run_node);
    if (!run_node_id) {
      return tl::unexpected(pg::Error::decode("run_node_id: " + run_node_id.error().message()));
    }
    // Stays empty when stop_kind is null, which leaves a run that has a start and no stop.
    std::optional<sqb::Stopped> stopped;
    auto stop_kind = column_value(rows, row, "stop_kind", pg::oid::text, &pg::Rows::opt_text);
    if (!stop_kind) return tl::unexpected(stop_kind.error());
    if (*stop_kind) {
      auto reason = decode_kind(**stop_kind);
      if (!reason) return tl::unexpected(reason.error());
      // A tag can be a known kind and still not be a stop, so decoding it is not enough. The row
      // fails rather than show a run with a wrong reason.
      if (reason->group != vm_stopped_group) {
        return tl::unexpected(row_error(UnexpectedKindError{**stop_kind}));
      }
      auto stopped_at =
          column_value(rows, row, "stopped_at", pg::oid::timestamptz, &pg::Rows::timestamptz);
      if (!stopped_at) return tl::unexpected(stopped_at.error());
      stopped = sqb::Stopped{*stopped_at, *reason};
    }
    auto started_at =
        column_value(rows, row, "run_started_at", pg::oid::timestamptz, &pg::Rows::timestamptz);
    if (!started_at) return tl::unexpected(started_at.error());
    record.latest_run = sqb::Run{*run_node_id, *started_at, stopped};
  }

  auto outcome_kind = column_value(rows, row, "outcome_kind", pg::oid::text, &pg::Rows::opt_text);
  if (!outcome_kind) return tl::unexpected(outcome_kind.error());
  if (*outcome_kind) {
    auto kind = decode_kind(**outcome_kind);
    if (!kind) return tl::unexpected(kind.error());
    // Has no initial value: both accepted tags set it, and any other tag returns before it is
    // read.
    sqb::OutcomeKind outcome;
    if (kind->tag() == "vm_driver.effect_emitted.complete") {
      outcome = sqb::OutcomeKind::complete;
    } else if (kind->tag() == "vm_driver.effect_emitted.unhandled_exception") {
      outcome = sqb::OutcomeKind::unhandled_exception;
    } else {
      return tl::unexpected(row_error(UnexpectedKindError{**outcome_kind}));
    }
    auto outcome_at =
        column_value(rows, row, "outcome_at", pg::oid::timestamptz, &pg::Rows::timestamptz);
    if (!outcome_at) return tl::unexpected(outcome_at.error());
    record.outcome = sqb::Outcome{*outcome_at, outcome};
  }

  auto workflow_name = column_value(rows, row, "workflow_name", pg::oid::text, &pg::Rows::opt_text);
  if (!workflow_name) return tl::unexpected(workflow_name.error());
  // The name decides whether there is a workflow. With a name and a null version the version
  // becomes an empty string; with a null name the version column is not read at all.
  if (*workflow_name) {
    auto workflow_version =
        column_value(rows, row, "workflow_version", pg::oid::text, &pg::Rows::opt_text);
    if (!workflow_version) return tl::unexpected(workflow_version.error());
    record.workflow =
        sqb::Workflow{std::move(**workflow_name), workflow_version->value_or(std::string())};
  }
  return record;
}

}  // namespace observability_events

namespace oe = observability_events;

tl::expected<oe::sqb::InstancePage, pg::Error> Store::list_instances(
    timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
    const std::optional<oe::sqb::InstanceCursor>& after) const {
  Statement s;
  oe::push_list_query(s, from, to, limit, after);
  auto conn = pool_.acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto rows = conn->query(s.sql().c_str(), s.params());
  if (!rows) return tl::unexpected(rows.error());
  oe::sqb::InstancePage page;
  page.items.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto record = oe::decode_instance(*rows, i);
    if (!record) return tl::unexpected(record.error());
    page.items.push_back(std::move(*record));
  }
  if (!page.items.empty()) {
    // The cursor takes the two ORDER BY keys, last_at and vm_id, from the last record. An empty
    // page has no last record, so its `next` is left untouched.
    const auto& last = page.items.back();
    page.next = oe::sqb::InstanceCursor{last.last_event.at, last.vm_id};
  }
  return page;
}

tl::expected<std::optional<oe::sqb::InstanceRecord>, pg::Error> Store::get_instance(
    ids::InstanceId vm_id) const {
  // Built on the first call and then shared; C++ makes the initialization of a local static safe
  // across threads.
  static const std::string sql = oe::get_instance_sql();
  auto conn = pool_.acquire();
  if (!conn) return tl::unexpected(conn.error());
  pg::Params params;
  params.add_uuid(vm_id.uuid());
  auto rows = conn->query(sql.c_str(), params);
  if (!rows) return tl::unexpected(rows.error());
  // An unknown id is a success with an empty optional, so callers can tell it from a failed query.
  if (rows->size() == 0) return std::optional<oe::sqb::InstanceRecord>{};
  auto record = oe::decode_instance(*rows, 0);
  if (!record) return tl::unexpected(record.error());
  return std::optional<oe::sqb::InstanceRecord>(std::move(*record));
}

}  // namespace trelvon::observability_store_postgres
