/*
 * Reads node samples back from essential_metrics_node_samples: the newest one of each node, or one
 * node's samples merged into time buckets. Both statements return the same column names and types,
 * so `latest` and `series` share one decoder, in which decode_all walks the rows and decode_sample
 * builds each sample with the help of decode_histogram. Columns are found by name and type, and
 * the first value that does not fit fails the whole read instead of dropping its row.
 */
#include <trelvon/observability_store_postgres/essential_metrics_query.hpp>

#include <fmt/format.h>

namespace trelvon::observability_store_postgres::essential_metrics::query {
namespace {

namespace pg = postgres_pool;

// T cannot be deduced from the text, so each caller names the type it returns on success.
template <typename T>
tl::expected<T, pg::Error> decode_error(const std::string& text) {
  return tl::unexpected(pg::Error::decode(text));
}

// No rows give an empty vector, not an error.
tl::expected<std::vector<StoredSample>, pg::Error> decode_all(const pg::Rows& rows) {
  std::vector<StoredSample> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto sample = decode_sample(rows, i);
    if (!sample) return tl::unexpected(std::move(sample.error()));
    out.push_back(std::move(*sample));
  }
  return out;
}

}  // namespace

// Visits the nodes from the highest id down, one lookup per node, instead of sorting all samples.
// The first branch takes the newest sample of the highest node_id, each recursive step the newest
// sample of the next lower id, and the walk ends when there is none. With samples of nodes 1, 2
// and 5 it finds 5, 2, 1, and the last ORDER BY returns 1, 2, 5. UNION ALL matches columns by
// position, so the column lists of both branches must keep the same order.
const char* const latest_statement = R"sql(
    WITH RECURSIVE newest AS (
        (
            SELECT node_id, sampled_at, worker_pool_size, max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, actions_completed_total, last_action_completed_at, action_dequeue_seconds_counts, action_dequeue_seconds_sum, action_handling_seconds_counts, action_handling_seconds_sum, essential_metrics_dropped_total, observability_events_dropped_total
            FROM essential_metrics_node_samples
            ORDER BY node_id DESC, sampled_at DESC
            LIMIT 1
        )
        UNION ALL
        SELECT next.*
        FROM newest
        CROSS JOIN LATERAL (
            SELECT node_id, sampled_at, worker_pool_size, max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, actions_completed_total, last_action_completed_at, action_dequeue_seconds_counts, action_dequeue_seconds_sum, action_handling_seconds_counts, action_handling_seconds_sum, essential_metrics_dropped_total, observability_events_dropped_total
            FROM essential_metrics_node_samples
            WHERE node_id < newest.node_id
            ORDER BY node_id DESC, sampled_at DESC
            LIMIT 1
        ) AS next
    )
    SELECT node_id, sampled_at, worker_pool_size, max_in_flight_actions, in_flight_actions, queued_action_dispatches, driven_vm_runtimes, actions_completed_total, last_action_completed_at, action_dequeue_seconds_counts, action_dequeue_seconds_sum, action_handling_seconds_counts, action_handling_seconds_sum, essential_metrics_dropped_total, observability_events_dropped_total
    FROM newest
    ORDER BY node_id
    )sql";

// One row per bucket that has samples; empty buckets give no row. Levels are averaged and rounded
// to whole numbers, running totals take their maximum, and histogram counts and sums are added up.
// GROUP BY uses the position 2 because PostgreSQL would take the name sampled_at there as the
// table's column and group by the raw time. The 11 and 13 subscripts written out must match
// dequeue_counts and handling_counts, or decode_histogram refuses every row.
const char* const series_statement = R"sql(
            SELECT
                node_id,
                date_bin(make_interval(secs => $4), sampled_at, $2) AS sampled_at,
                avg(worker_pool_size)::bigint AS worker_pool_size,
                avg(max_in_flight_actions)::bigint AS max_in_flight_actions,
                avg(in_flight_actions)::bigint AS in_flight_actions,
                avg(queued_action_dispatches)::bigint AS queued_action_dispatches,
                avg(driven_vm_runtimes)::bigint AS driven_vm_runtimes,
                max(actions_completed_total) AS actions_completed_total,
                max(last_action_completed_at) AS last_action_completed_at,
                ARRAY[sum(action_dequeue_seconds_counts[1])::bigint, sum(action_dequeue_seconds_counts[2])::bigint, sum(action_dequeue_seconds_counts[3])::bigint, sum(action_dequeue_seconds_counts[4])::bigint, sum(action_dequeue_seconds_counts[5])::bigint, sum(action_dequeue_seconds_counts[6])::bigint, sum(action_dequeue_seconds_counts[7])::bigint, sum(action_dequeue_seconds_counts[8])::bigint, sum(action_dequeue_seconds_counts[9])::bigint, sum(action_dequeue_seconds_counts[10])::bigint, sum(action_dequeue_seconds_counts[11])::bigint] AS action_dequeue_seconds_counts,
                sum(action_dequeue_seconds_sum) AS action_dequeue_seconds_sum,
                ARRAY[sum(action_handling_seconds_counts[1])::bigint, sum(action_handling_seconds_counts[2])::bigint, sum(action_handling_seconds_counts[3])::bigint, sum(action_handling_seconds_counts[4])::bigint, sum(action_handling_seconds_counts[5])::bigint, sum(action_handling_seconds_counts[6])::bigint, sum(action_handling_seconds_counts[7])::bigint, sum(action_handling_seconds_counts[8])::bigint, sum(action_handling_seconds_counts[9])::bigint, sum(action_handling_seconds_counts[10])::bigint, sum(action_handling_seconds_counts[11])::bigint, sum(action_handling_seconds_counts[12])::bigint, sum(action_handling_seconds_counts[13])::bigint] AS action_handling_seconds_counts,
                sum(action_handling_seconds_sum) AS action_handling_seconds_sum,
                max(essential_metrics_dropped_total) AS essential_metrics_dropped_total,
                max(observability_events_dropped_total) AS observability_events_dropped_total
            FROM essential_metrics_node_samples
            WHERE node_id = $1 AND sampled_at >= $2 AND sampled_at < $3
            GROUP BY node_id, 2
            ORDER BY 2
            )sql";

std::string NegativeColumnValueError::message() const {
  return fmt::format("{}: negative value {}", column, value);
}

std::string HistogramBucketCountError::message() const {
  return fmt::format("{}: expected {} buckets, got {}", column, expected, actual);
}

// The figures are stored as signed int8. A plain cast would turn -1 into 18446744073709551615, so
// a negative value becomes a decode error that names its column.
tl::expected<std::uint64_t, pg::Error> to_unsigned(const std::string& column, std::int64_t value) {
  if (value < 0)
    return decode_error<std::uint64_t>(NegativeColumnValueError{column, value}.message());
  return static_cast<std::uint64_t>(value);
}

// Builds both column names from the prefix: "action_dequeue_seconds" reads
// action_dequeue_seconds_counts, an int8 array, and action_dequeue_seconds_sum, a float8.
tl::expected<StoredHistogram, pg::Error> decode_histogram(const pg::Rows& rows, std::size_t row,
                                                          const std::string& prefix,
                                                          std::size_t expected) {
  const std::string counts_column = prefix + "_counts";
  auto counts_col = rows.column(counts_column, pg::oid::int8_array);
  if (!counts_col) return tl::unexpected(counts_col.error());
  auto counts = rows.int8_array(row, *counts_col);
  if (!counts) return tl::unexpected(counts.error());
  // A count belongs to its bucket only by its position, so an array of another length is refused
  // rather than cut or padded.
  if (counts->size() != expected) {
    return decode_error<StoredHistogram>(
        HistogramBucketCountError{counts_column, expected, counts->size()}.message());
  }
  StoredHistogram h;
  h.counts.reserve(expected);
  for (const std::int64_t c : *counts) {
    auto u = to_unsigned(counts_column, c);
    if (!u) return tl::unexpected(u.error());
    h.counts.push_back(*u);
  }
  auto sum_col = rows.column(prefix + "_sum", pg::oid::float8);
  if (!sum_col) return tl::unexpected(sum_col.error());
  auto sum = rows.float8(row, *sum_col);
  if (!sum) return tl::unexpected(sum.error());
  h.sum = *sum;
  return h;
}

// Works for rows of either statement, since it looks up columns by name and not by their place in
// the SELECT list. A renamed column or a changed type in a statement therefore shows up here as an
// error.
tl::expected<StoredSample, pg::Error> decode_sample(const pg::Rows& rows, std::size_t row) {
  auto node_col = rows.column("node_id", pg::oid::uuid);
  if (!node_col) return tl::unexpected(node_col.error());
  auto node_uuid = rows.uuid(row, *node_col);
  if (!node_uuid) return tl::unexpected(node_uuid.error());
  auto node_id = ids::NodeId::from_uuid(*node_uuid);
  // A well-formed UUID can still be refused as a node id; the prefix tells the reader which column
  // it came from.
  if (!node_id) return decode_error<StoredSample>("node_id: " + node_id.error().message());
  auto at_col = rows.column("sampled_at", pg::oid::timestamptz);
  if (!at_col) return tl::unexpected(at_col.error());
  auto sampled_at = rows.timestamptz(row, *at_col);
  if (!sampled_at) return tl::unexpected(sampled_at.error());

  StoredSample s{.node_id = *node_id, .sampled_at = *sampled_at};
  // Reads one int8 column into a field of `s`; the field is written only after the lookup, the
  // read and the sign check have all succeeded.
  auto figure = [&](const char* column, std::uint64_t& out) -> tl::expected<void, pg::Error> {
    auto col = rows.column(column, pg::oid::int8);
    if (!col) return tl::unexpected(col.error());
    auto v = rows.int8(row, *col);
    if (!v) return tl::unexpected(v.error());
    auto u = to_unsigned(column, *v);
    if (!u) return tl::unexpected(u.error());
    out = *u;
    return {};
  };
  // The pairs hold pointers into `s`, so copying them in the loop still fills the sample itself.
  for (auto [column, out] : {std::pair{"worker_pool_size", &s.worker_pool_size},
                             std::pair{"max_in_flight_actions", &s.max_in_flight_actions},
                             std::pair{"in_flight_actions", &s.in_flight_actions},
                             std::pair{"queued_action_dispatches", &s.queued_action_dispatches},
                             std::pair{"driven_vm_runtimes", &s.driven_vm_runtimes},
                             std::pair{"actions_completed_total", &s.actions_completed_total}}) {
    if (auto r = figure(column, *out); !r) return tl::unexpected(r.error());
  }
  auto last_col = rows.column("last_action_completed_at", pg::oid::timestamptz);
  if (!last_col) return tl::unexpected(last_col.error());
  // The one column read as optional. append_samples stores an absent completion time as NULL, and
  // max() over a bucket is NULL when none of its samples has one.
  auto last = rows.opt_timestamptz(row, *last_col);
  if (!last) return tl::unexpected(last.error());
  s.last_action_completed_at = *last;
  auto dequeue = decode_histogram(rows, row, "action_dequeue_seconds", dequeue_counts);
  if (!dequeue) return tl::unexpected(dequeue.error());
  s.action_dequeue_seconds = std::move(*dequeue);
  auto handling = decode_histogram(rows, row, "action_handling_seconds", handling_counts);
  if (!handling) return tl::unexpected(handling.error());
  s.action_handling_seconds = std::move(*handling);
  if (auto r = figure("essential_metrics_dropped_total", s.essential_metrics_dropped_total); !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = figure("observability_events_dropped_total", s.observability_events_dropped_total);
      !r) {
    return tl::unexpected(r.error());
  }
  return s;
}

// Returns at most one sample per node, in ascending node order. It takes its connection straight
// from the pool, not through the store's run_read.
tl::expected<std::vector<StoredSample>, pg::Error> latest(const Store& store) {
  auto conn = store.pool().acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto rows = conn->query(latest_statement);
  if (!rows) return tl::unexpected(rows.error());
  return decode_all(*rows);
}

// `from` is included, `to` is not, and `from` is also where the buckets start. From 10:00 to 10:05
// with 120 seconds, the buckets begin at 10:00, 10:02 and 10:04, the last covering one minute
// only; a sample of 10:03:30 is counted under 10:02. bucket_seconds must be greater than zero, as
// date_bin requires.
tl::expected<std::vector<StoredSample>, pg::Error> series(const Store& store,
                                                          const ids::NodeId& node_id,
                                                          timestamp::UtcMicros from,
                                                          timestamp::UtcMicros to,
                                                          double bucket_seconds) {
  auto conn = store.pool().acquire();
  if (!conn) return tl::unexpected(conn.error());
  pg::Params params;
  // The order of these calls gives the placeholders their meaning: node $1, from $2, to $3, bucket
  // length $4.
  params.add_uuid(node_id.uuid())
      .add_timestamptz(from)
      .add_timestamptz(to)
      .add_float8(bucket_seconds);
  auto rows = conn->query(series_statement, params);
  if (!rows) return tl::unexpected(rows.error());
  return decode_all(*rows);
}

}  // namespace trelvon::observability_store_postgres::essential_metrics::query
