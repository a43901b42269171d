/*
 * Writes events and node samples as multi-row INSERTs and deletes rows older than a cut-off in
 * chunks. append splits a batch by the rows allowed per statement and wraps several statements in
 * one transaction; insert then pairs the SQL text with its parameters. The two are built
 * separately, so column list, placeholders and params_of must agree in order and number. The
 * retention classes share sweep and oldest and differ in the tables they pass.
 */
#include <trelvon/observability_store_postgres/store.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace trelvon::observability_store_postgres {

namespace oep = observability_events_payload;

// Placeholders are numbered across the whole statement: two rows give ($1, ..., $5), ($6, ...,
// $10). event_columns must therefore equal the five placeholders written per row. Zero rows would
// leave VALUES with nothing after it, which append prevents by returning early on an empty batch.
std::string events_insert_statement(std::size_t rows) {
  std::string sql =
      "INSERT INTO observability_events (node_id, node_sequence, at, kind, payload) VALUES ";
  std::size_t n = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    fmt::format_to(std::back_inserter(sql), "(${}, ${}, ${}, ${}, ${})", n, n + 1, n + 2, n + 3,
                   n + 4);
    n += event_columns;
  }
  return sql;
}

// sample_columns must equal the 15 columns named here, so that the second row starts at $16. A new
// column needs a change in this list, in that constant and in params_of.
std::string samples_insert_statement(std::size_t rows) {
  std::string sql =
      "INSERT INTO essential_metrics_node_samples (node_id, sampled_at, worker_pool_size, "
      "max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, "
      "actions_completed_total, last_action_completed_at, action_dequeue_seconds_counts, "
      "action_dequeue_seconds_sum, action_handling_seconds_counts, action_handling_seconds_sum, "
      "essential_metrics_dropped_total, observability_events_dropped_total) VALUES ";
  std::size_t n = 1;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += '(';
    for (std::size_t c = 0; c < sample_columns; ++c) {
      if (c > 0) sql += ", ";
      fmt::format_to(std::back_inserter(sql), "${}", n++);
    }
    sql += ')';
  }
  return sql;
}

namespace {

// A count above 2^63 - 1 is stored as 9223372036854775807 instead of wrapping to a negative
// number.
std::int64_t saturate(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

// Adds values in the column order of events_insert_statement. The kind column is derived from the
// payload, so the two cannot disagree within a row.
pg::Params params_of(std::span<const StoredEvent> events) {
  pg::Params params;
  for (const auto& e : events) {
    params.add_uuid(e.node_id.uuid())
        .add_int8(saturate(e.node_sequence))
        .add_timestamptz(e.at)
        .add_text(oep::kind(e.payload).tag())
        .add_jsonb(oep::to_json_text(e.payload));
  }
  return params;
}

// Overloaded on the row type, like params_of, so that the insert template picks the matching text
// and parameters for T.
std::string insert_statement(std::span<const StoredEvent> events) {
  return events_insert_statement(events.size());
}

std::vector<std::int64_t> saturate_all(const std::vector<std::uint64_t>& counts) {
  std::vector<std::int64_t> out;
  out.reserve(counts.size());
  for (auto c : counts) out.push_back(saturate(c));
  return out;
}

pg::Params params_of(std::span<const essential_metrics_core::NodeSample> samples) {
  pg::Params params;
  for (const auto& s : samples) {
    params.add_uuid(s.node_id.uuid())
        .add_timestamptz(s.sampled_at)
        .add_int8(saturate(s.worker_pool_size))
        .add_int8(saturate(s.max_in_flight_actions))
        .add_int8(saturate(s.in_flight_actions))
        .add_int8(saturate(s.queued_action_dispatches))
        .add_int8(saturate(s.driven_vm_runtimes))
        .add_int8(saturate(s.actions_completed_total));
    if (s.last_action_completed_at) {
      params.add_timestamptz(*s.last_action_completed_at);
    } else {
      // The null must still be added: parameters are matched by position, and leaving one out
      // would shift each later value by one placeholder.
      params.add_null(pg::oid::timestamptz);
    }
    params.add_int8_array(saturate_all(s.action_dequeue_seconds.counts))
        .add_float8(s.action_dequeue_seconds.sum)
        .add_int8_array(saturate_all(s.action_handling_seconds.counts))
        .add_float8(s.action_handling_seconds.sum)
        .add_int8(saturate(s.essential_metrics_dropped_total))
        .add_int8(saturate(s.observability_events_dropped_total));
  }
  return params;
}

std::string insert_statement(std::span<const essential_metrics_core::NodeSample> samples) {
  return samples_insert_statement(samples.size());
}

// One multi-row INSERT; through the connection's prepared statement when it has exactly
// `prepared_rows` rows.
template <typename T>
tl::expected<void, pg::Error> insert(pg::Connection& conn, std::span<const T> rows,
                                     std::size_t prepared_rows) {
  // The text depends only on the row type and the number of rows, so batches of equal size give
  // the same SQL. That is what lets a full batch reuse a prepared statement.
  const std::string sql = insert_statement(rows);
  const pg::Params params = params_of(rows);
  auto r = rows.size() == prepared_rows ? conn.query_prepared(sql.c_str(), params)
                                        : conn.query(sql.c_str(), params);
  if (!r) return tl::unexpected(r.error());
  return {};
}

// One statement when the batch fits in one, else one transaction of several.
template <typename T>
tl::expected<void, pg::Error> append(const pg::Pool& pool, std::span<const T> batch,
                                     std::size_t per_statement, std::size_t prepared_rows = 0) {
  // Also keeps the default `prepared_rows` of 0 from matching: no empty span reaches insert, so 0
  // means no prepared statement.
  if (batch.empty()) return {};
  auto conn = pool.acquire();
  if (!conn) return tl::unexpected(conn.error());
  // A single INSERT is atomic by itself, so it needs no BEGIN and COMMIT.
  if (batch.size() <= per_statement) return insert(*conn, batch, prepared_rows);
  if (auto r = conn->execute_script("BEGIN"); !r) return r;
  // With 2500 rows and 1000 per statement this inserts 1000, 1000 and 500. All go through the same
  // connection, since a transaction belongs to one.
  for (std::size_t at = 0; at < batch.size(); at += per_statement) {
    auto r =
        insert(*conn, batch.subspan(at, std::min(per_statement, batch.size() - at)), prepared_rows);
    // Ends the transaction so that the connection is not left inside a failed one. The result of
    // ROLLBACK is dropped because the caller needs the error of the insert.
    if (!r) {
      (void)conn->execute_script("ROLLBACK");
      return r;
    }
  }
  return conn->execute_script("COMMIT");
}

}  // namespace

// Deep reads get half the pool's connections as threads, and at least one: 10 gives 5, and 1 gives
// 1. Their options are read from pool_, so pool_ must be declared before deep_reads_, as members
// are initialized in declaration order.
Store::Store(pg::Pool pool)
    : pool_(std::move(pool)),
      deep_reads_(std::make_shared<DeepReads>(DeepReads::Options{
          .threads = std::max<std::size_t>(1, pool_.options().max_connections / 2),
          .wait = pool_.options().acquire_timeout})) {}

// `full_batch` is the row count that goes through the prepared statement; other sizes are sent as
// plain queries.
tl::expected<void, pg::Error> Store::append_events(std::span<const StoredEvent> batch,
                                                   std::size_t full_batch) const {
  return append(pool_, batch, max_events_per_statement, full_batch);
}

tl::expected<void, pg::Error> Store::append_samples(
    std::span<const essential_metrics_core::NodeSample> batch) const {
  return append(pool_, batch, max_samples_per_statement);
}

// Deletes oldest rows first, one chunk per statement, so no single delete grows with the backlog
// and chunks already done stay deleted if a later one fails. With a chunk of 1000 and 2500 old
// rows it deletes 1000, 1000 and 500, then stops at the short count. Rows locked by others are
// skipped and left for a later sweep. `chunk` must be positive.
tl::expected<std::uint64_t, pg::Error> sweep(const pg::Pool& pool, const RetentionTable& table,
                                             timestamp::UtcMicros cut_off, std::int64_t chunk) {
  // Table and column names are constants of this library, never input.
  const std::string sql = fmt::format(
      "WITH deleted AS (\n"
      "    DELETE FROM {0}\n"
      "    WHERE {1} < $1\n"
      "      AND ctid = ANY (ARRAY(\n"
      "        SELECT ctid\n"
      "        FROM {0}\n"
      "        WHERE {1} < $1\n"
      "          AND {1} >= COALESCE($3::timestamptz, '-infinity')\n"
      "        ORDER BY {1}\n"
      "        LIMIT $2\n"
      "        FOR UPDATE SKIP LOCKED\n"
      "    ))\n"
      "    RETURNING {1}\n"
      ")\n"
      "SELECT count(*) AS deleted, max({1}) AS greatest FROM deleted",
      table.table, table.time_column);
  std::uint64_t total = 0;
  // Greatest time deleted so far, where the next chunk starts its scan. The SQL compares with >=,
  // because a chunk can end among rows that share one time.
  std::optional<timestamp::UtcMicros> resume;
  for (;;) {
    // Acquired anew for each chunk, so one long sweep does not hold the same connection
    // throughout.
    auto conn = pool.acquire();
    if (!conn) return tl::unexpected(conn.error());
    pg::Params params;
    params.add_timestamptz(cut_off).add_int8(chunk);
    if (resume) {
      params.add_timestamptz(*resume);
    } else {
      // On the first pass there is no lower bound: COALESCE turns the null into -infinity.
      params.add_null(pg::oid::timestamptz);
    }
    auto rows = conn->query(sql.c_str(), params);
    if (!rows) return tl::unexpected(rows.error());
    auto count_col = rows->column("deleted", pg::oid::int8);
    if (!count_col) return tl::unexpected(count_col.error());
    auto greatest_col = rows->column("greatest", pg::oid::timestamptz);
    if (!greatest_col) return tl::unexpected(greatest_col.error());
    auto count = rows->int8(0, *count_col);
    if (!count) return tl::unexpected(count.error());
    if (*count < 0) return tl::unexpected(pg::Error::decode("negative deleted row count"));
    total += static_cast<std::uint64_t>(*count);
    // Must come before `greatest` is read, since max over no rows is null. Past this point at
    // least one row was deleted.
    if (*count < chunk) return total;
    auto greatest = rows->timestamptz(0, *greatest_col);
    if (!greatest) return tl::unexpected(greatest.error());
    resume = *greatest;
  }
}

// min without GROUP BY returns one row even for an empty table, so row 0 exists and its null
// becomes an empty optional.
tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> oldest(const pg::Pool& pool,
                                                                    const RetentionTable& table) {
  // Table and column names are constants of this library, never input. The time column leads
  // an index of each table, so this reads one index entry.
  const std::string sql =
      fmt::format("SELECT min({1}) AS oldest FROM {0}", table.table, table.time_column);
  auto conn = pool.acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto rows = conn->query(sql.c_str());
  if (!rows) return tl::unexpected(rows.error());
  auto col = rows->column("oldest", pg::oid::timestamptz);
  if (!col) return tl::unexpected(col.error());
  return rows->opt_timestamptz(0, *col);
}

// Returns the number of events deleted; instances are swept too but not counted. If the second
// sweep fails the caller gets its error, though the events are already gone.
tl::expected<std::uint64_t, pg::Error> EventsRetention::apply_retention(
    timestamp::UtcMicros cut_off) {
  auto events = sweep(store_.pool(), events_table, cut_off, retention_chunk);
  if (!events) return events;
  auto instances = sweep(store_.pool(), instances_table, cut_off, retention_chunk);
  if (!instances) return tl::unexpected(instances.error());
  return events;
}

tl::expected<std::uint64_t, pg::Error> SamplesRetention::apply_retention(
    timestamp::UtcMicros cut_off) {
  return sweep(store_.pool(), samples_table, cut_off, retention_chunk);
}

// Looks at events only, so an older row left in the instances table does not show here.
tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> EventsRetention::oldest_kept() {
  return oldest(store_.pool(), events_table);
}

tl::expected<std::optional<timestamp::UtcMicros>, pg::Error> SamplesRetention::oldest_kept() {
  return oldest(store_.pool(), samples_table);
}

}  // namespace trelvon::observability_store_postgres
