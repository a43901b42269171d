/*
 * Stores, re-plans, deletes and lists workflow schedules in Postgres, turning failures into the
 * typed error of each method. The methods bind parameters in the order of the SQL text's $ numbers
 * and send them through one helper that counts and times the statement and borrows a pooled
 * connection. Registration encodes and plans before it touches the database. Activation reads the
 * definition, plans in C++ and hands both back to an update that checks they still belong
 * together. Listing goes from raw rows to records to decoded schedules and stops at the first
 * failure.
 */
#include <trelvon/workflow_service_scheduler/service.hpp>

#include <trelvon/backend_postgres/ids.hpp>
#include <trelvon/debug_form/debug_form.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/vm_codec_msgpack/snapshot.hpp>

#include <fmt/format.h>

namespace trelvon::workflow_service_scheduler {
namespace {

namespace pg = postgres_pool;

// Joins several lambdas into one visitor by inheriting their call operators. std::visit needs a
// match for each alternative, so a new error alternative without a lambda fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// EXCLUDED is the row the insert proposed, so a conflict also takes over its literal 'active'. A
// column missing from the SET list keeps its stored value.
constexpr const char* upsert_sql =
    "INSERT INTO schedules\n"
    "(schedule_name, executable_id, definition, initial_snapshot, status, next_run_at)\n"
    "VALUES ($1, $2, $3, $4, 'active', $5)\n"
    "ON CONFLICT (schedule_name) DO UPDATE SET\n"
    "executable_id = EXCLUDED.executable_id,\n"
    "definition = EXCLUDED.definition,\n"
    "initial_snapshot = EXCLUDED.initial_snapshot,\n"
    "status = EXCLUDED.status,\n"
    "next_run_at = EXCLUDED.next_run_at";
// A resume ($2 'active' on a paused row) whose next run has passed meanwhile plans it again
// from the present ($5, computed from the definition read as $4): the stale occurrence is not
// run late. Any other change keeps the next run; so does a definition replaced meanwhile.
constexpr const char* update_status_sql =
    "UPDATE schedules\n"
    "SET status = $2,\n"
    "next_run_at = CASE WHEN status = 'paused' AND $2 = 'active' AND next_run_at <= $3\n"
    "AND definition = $4 THEN coalesce($5, next_run_at) ELSE next_run_at END\n"
    "WHERE schedule_name = $1";
// Read on its own because the next run is computed in C++; the update then compares the definition
// to detect a replacement between the two statements.
constexpr const char* definition_sql =
    "SELECT definition\n"
    "FROM schedules\n"
    "WHERE schedule_name = $1";
constexpr const char* delete_sql =
    "DELETE FROM schedules\n"
    "WHERE schedule_name = $1";
// A null $1 turns the filter off; the cast gives the parameter a type, which IS NULL alone would
// not.
constexpr const char* list_sql =
    "SELECT schedules.schedule_name,\n"
    "vm_executables.name AS workflow_name,\n"
    "schedules.definition,\n"
    "schedules.status,\n"
    "schedules.next_run_at,\n"
    "schedules.last_instance_id\n"
    "FROM schedules\n"
    "JOIN vm_executables ON vm_executables.id = schedules.executable_id\n"
    "WHERE $1::text IS NULL OR schedules.status = $1\n"
    "ORDER BY schedules.schedule_name";

// Counts the statement under its label and times it under its function name.
metrics::Histogram statement_metrics(const char* fn_name, const char* label) {
  // Without a recorder nothing is counted and an empty histogram is returned.
  if (metrics::recorder() == nullptr) return {};
  metrics::counter("trelvon_postgres_queries_total", {{"label", label}}).increment(1);
  return metrics::histogram("trelvon_postgres_query_seconds",
                            {{"fn_name", fn_name}, {"label", label}});
}

tl::expected<pg::Rows, pg::Error> run(const PostgresBackend& backend, const char* fn_name,
                                      const char* label, const char* sql,
                                      const pg::Params& params) {
  // Set up before the acquire, so a statement that gets no connection is still counted, and the
  // time includes the wait for one.
  metrics::Timed timed{statement_metrics(fn_name, label)};
  auto conn = backend.pool().acquire();
  if (!conn) return tl::unexpected(std::move(conn).error());
  return conn->query(sql, params);
}

// One listing row; an unreadable status text is InvalidStatus.
tl::expected<ScheduleRecord, ListSchedulesError> schedule_record_from_row(const pg::Rows& rows,
                                                                          std::size_t i) {
  using E = ListSchedulesError;
  const auto db = [](pg::Error e) { return tl::unexpected(E{E::Database{std::move(e)}}); };
  auto name_col = rows.column("schedule_name", pg::oid::text);
  auto workflow_col = rows.column("workflow_name", pg::oid::text);
  auto definition_col = rows.column("definition", pg::oid::bytea);
  auto status_col = rows.column("status", pg::oid::text);
  auto next_col = rows.column("next_run_at", pg::oid::timestamptz);
  auto last_col = rows.column("last_instance_id", pg::oid::uuid);
  // The columns are all checked before a cell is read, since the reads below dereference them.
  // Pointers avoid copying the lookups.
  for (auto* c : {&name_col, &workflow_col, &definition_col, &status_col, &next_col, &last_col}) {
    if (!*c) return db(c->error());
  }
  // Status comes first, so an unknown text is reported as InvalidStatus even if a later cell of
  // the row is unreadable too.
  auto status_text = rows.text(i, *status_col);
  if (!status_text) return db(std::move(status_text).error());
  auto status = status_from_text(*status_text);
  if (!status) return tl::unexpected(E{E::InvalidStatus{*status_text}});
  ScheduleRecord record;
  record.status = *status;
  auto name = rows.text(i, *name_col);
  if (!name) return db(std::move(name).error());
  record.schedule_name = std::move(*name);
  auto workflow = rows.text(i, *workflow_col);
  if (!workflow) return db(std::move(workflow).error());
  record.workflow_name = std::move(*workflow);
  auto definition = rows.bytea(i, *definition_col);
  if (!definition) return db(std::move(definition).error());
  record.definition = std::move(*definition);
  auto next = rows.timestamptz(i, *next_col);
  if (!next) return db(std::move(next).error());
  record.next_run_at = *next;
  // Two layers: the outer one holds a failed read, the inner one is empty when no instance is
  // recorded, which is no error.
  auto last = rows.opt_uuid(i, *last_col);
  if (!last) return db(std::move(last).error());
  if (*last) {
    // The nil UUID is not a valid instance id; it is reported as a decode error rather than as "no
    // instance".
    auto id = InstanceId::from_uuid(**last);
    if (!id) return db(pg::Error::decode("last_instance_id holds the nil UUID"));
    record.last_instance_id = *id;
  }
  return record;
}

}  // namespace

std::string DatabaseError::message() const {
  return "database: " + error.message();
}
std::string DatabaseError::debug() const {
  return "Database(" + error.debug() + ")";
}

std::string UpsertScheduleError::debug() const {
  return "Database(" + error.debug() + ")";
}

std::string RegisterScheduleError::message() const {
  return std::visit(
      overloaded{
          [](const SerializeSnapshot& e) {
            return "serialize initial runtime snapshot: " + e.error.debug();
          },
          [](const SerializeDefinition& e) {
            return "serialize schedule definition: " + e.error.debug();
          },
          [](const NoInstant&) {
            // The explicit std::string keeps the return type equal to that of the other lambdas,
            // as std::visit requires.
            return std::string("the schedule definition matches no instant");
          },
          [](const NoFirstRun& e) { return "no producible first run: " + e.error.message(); },
          [](const Upsert& e) { return "upsert schedule: " + e.error.debug(); },
      },
      error);
}

std::string ListSchedulesError::message() const {
  return std::visit(
      overloaded{
          [](const Database& e) { return "list schedules: Database(" + e.error.debug() + ")"; },
          [](const InvalidStatus& e) {
            return "list schedules: InvalidStatus(" + debug_form::quoted(e.text) + ")";
          },
          [](const Decode& e) { return "decode schedule definition: " + e.error.debug(); },
      },
      error);
}

tl::expected<UtcMicros, RegisterScheduleError> ScheduleService::register_schedule(
    std::string_view schedule_name, WorkflowVersionId executable_id,
    const vm_runtime_core::RuntimeState& initial_state, const ScheduleDefinition& definition,
    UtcMicros reference) const {
  using E = RegisterScheduleError;
  // Encoding and planning come first, so a refusal there leaves an existing schedule of that name
  // untouched.
  Bytes snapshot;
  if (auto ok = vm_codec_msgpack::encode_snapshot(codec_, snapshot, initial_state); !ok) {
    return tl::unexpected(E{E::SerializeSnapshot{ok.error()}});
  }
  Bytes blob;
  if (auto ok = codec_.encode(blob, definition); !ok) {
    return tl::unexpected(E{E::SerializeDefinition{ok.error()}});
  }
  // An error means that the search failed; an empty value means that it found no instant, as for a
  // cron on 31 February.
  auto first = scheduler_core::compute_next_run(definition, reference);
  if (!first) return tl::unexpected(E{E::NoFirstRun{first.error()}});
  if (!*first) return tl::unexpected(E{E::NoInstant{}});

  pg::Params params;
  // The order is that of $1 to $5: definition before snapshot, although the snapshot is encoded
  // first. Both are bytea, so a swap would pass the type check.
  params.add_text(schedule_name)
      .add_uuid(backend_postgres::to_uuid(executable_id))
      .add_bytea(blob)
      .add_bytea(snapshot)
      .add_timestamptz(**first);
  auto rows = run(backend_, "upsert_schedule", "upsert:schedules", upsert_sql, params);
  if (!rows) return tl::unexpected(E{E::Upsert{UpsertScheduleError{std::move(rows).error()}}});
  return **first;
}

tl::expected<std::uint64_t, DatabaseError> ScheduleService::update_schedule_status(
    std::string_view schedule_name, ScheduleStatus status, UtcMicros now) const {
  pg::Params params;
  params.add_text(schedule_name).add_text(to_text(status));
  std::optional<Bytes> definition;
  std::optional<UtcMicros> replanned;
  // Only activation can re-plan. The read also happens for a schedule that is already active; the
  // update then ignores the plan because the stored status is not 'paused'.
  if (status == ScheduleStatus::active) {
    pg::Params by_name;
    by_name.add_text(schedule_name);
    auto rows = run(backend_, "schedule_definition", "select:schedules_definition", definition_sql,
                    by_name);
    if (!rows) return tl::unexpected(DatabaseError{std::move(rows).error()});
    if (rows->size() == 0) return 0;
    auto col = rows->column("definition", pg::oid::bytea);
    if (!col) return tl::unexpected(DatabaseError{std::move(col).error()});
    auto blob = rows->bytea(0, *col);
    if (!blob) return tl::unexpected(DatabaseError{std::move(blob).error()});
    // A definition that does not decode or has no next run keeps the stored one: the scheduler
    // reports such a row when it falls due.
    if (auto decoded = codec_.decode<ScheduleDefinition>(*blob)) {
      // Example: for a 3600 s interval without jitter that fell due 8 h before now, this gives now
      // + 3600 s, and the update stores it because the old time is <= now.
      if (auto next = scheduler_core::compute_next_run(*decoded, now); next && *next) {
        replanned = **next;
      }
    }
    definition = std::move(*blob);
  }
  if (definition) {
    params.add_timestamptz(now).add_bytea(*definition);
  } else {
    // A pause re-plans nothing, but $3 to $5 still need a value: typed nulls fill them and the
    // CASE takes its ELSE branch.
    params.add_null(pg::oid::timestamptz).add_null(pg::oid::bytea);
  }
  if (replanned) {
    params.add_timestamptz(*replanned);
  } else {
    // The statement's coalesce turns this null into the stored next run.
    params.add_null(pg::oid::timestamptz);
  }
  auto rows =
      run(backend_, "update_schedule_status", "update:schedules_status", update_status_sql, params);
  if (!rows) return tl::unexpected(DatabaseError{std::move(rows).error()});
  // The WHERE clause matches on the name alone, so setting the status a schedule already has still
  // counts as 1.
  return rows->affected();
}

tl::expected<std::uint64_t, DatabaseError> ScheduleService::delete_schedule(
    std::string_view schedule_name) const {
  pg::Params params;
  params.add_text(schedule_name);
  auto rows = run(backend_, "delete_schedule", "delete:schedules", delete_sql, params);
  if (!rows) return tl::unexpected(DatabaseError{std::move(rows).error()});
  return rows->affected();
}

tl::expected<std::vector<ListedSchedule>, ListSchedulesError> ScheduleService::list_schedules(
    std::optional<ScheduleStatus> status) const {
  using E = ListSchedulesError;
  pg::Params params;
  if (status) {
    params.add_text(to_text(*status));
  } else {
    params.add_null(pg::oid::text);
  }
  auto rows = run(backend_, "list_schedules", "select:schedules_list", list_sql, params);
  if (!rows) return tl::unexpected(E{E::Database{std::move(rows).error()}});
  std::vector<ScheduleRecord> records;
  records.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto record = schedule_record_from_row(*rows, i);
    // The rows are all read before a definition is decoded, so a bad status in a later row is
    // reported ahead of an undecodable definition in an earlier one.
    if (!record) return tl::unexpected(std::move(record).error());
    records.push_back(std::move(*record));
  }
  std::vector<ListedSchedule> out;
  out.reserve(records.size());
  for (ScheduleRecord& r : records) {
    auto definition = codec_.decode<ScheduleDefinition>(r.definition);
    if (!definition) return tl::unexpected(E{E::Decode{std::move(definition).error()}});
    out.push_back(ListedSchedule{std::move(r.schedule_name), std::move(r.workflow_name),
                                 std::move(*definition), r.status, r.next_run_at,
                                 r.last_instance_id});
  }
  return out;
}

}  // namespace trelvon::workflow_service_scheduler
