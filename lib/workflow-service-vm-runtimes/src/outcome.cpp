/*
 * Reads workflow outcomes and checks which instances exist, with one prepared statement for each
 * call. `poll_outcomes` fetches stored blobs undecoded, under a byte bound, and reports how many
 * leading ids it has answered, so a caller with a long list repeats the call from the next id.
 * `row_outcome` then turns one row into an outcome or an error, going through `decode`. An id with
 * no outcome row yields no row at all, which may mean still running or unknown;
 * `find_existing_vm_runtimes` tells these apart. The calls share no state beyond the service's
 * backend.
 */
#include <trelvon/workflow_service_vm_runtimes/outcome.hpp>

#include <trelvon/vm_runtime_core/run_limits.hpp>

#include "statement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace trelvon::workflow_service_vm_runtimes {
namespace {

namespace pg = postgres_pool;

constexpr const char* poll_label = "poll:vm_execution_results";
// A blob over $2 bytes is left in the row: only its size is read. The rows carry at most $3 bytes
// of blobs (the first row always, however large): those whose running sum of the blobs read, in
// $1's order, stays within it. Each row says the position of its id in $1 (counted from 1) and
// how many rows were found in all, so that the caller asks again from the id after the last row
// returned. The sizes are read from the stored values' headers, not from their bytes; each id is
// looked up on its own through the primary key.
constexpr const char* poll_sql =
    "SELECT vm_id, result, error, stored_bytes, n, found\n"
    "FROM (\n"
    "    SELECT r.vm_id, i.n,\n"
    "           CASE WHEN octet_length(r.result) <= $2 THEN r.result END AS result,\n"
    "           CASE WHEN octet_length(r.error) <= $2 THEN r.error END AS error,\n"
    "           COALESCE(GREATEST(octet_length(r.result), octet_length(r.error)), 0)::int8\n"
    "               AS stored_bytes,\n"
    "           row_number() OVER w AS k,\n"
    "           sum(CASE WHEN GREATEST(octet_length(r.result), octet_length(r.error)) <= $2\n"
    "                    THEN GREATEST(octet_length(r.result), octet_length(r.error))\n"
    "                    ELSE 0 END) OVER w AS upto,\n"
    "           count(*) OVER () AS found\n"
    "    FROM UNNEST($1::uuid[]) WITH ORDINALITY AS i(vm_id, n)\n"
    "    CROSS JOIN LATERAL (\n"
    "        SELECT r.vm_id, r.result, r.error FROM vm_execution_results r\n"
    "        WHERE r.vm_id = i.vm_id\n"
    "        OFFSET 0\n"
    "    ) AS r\n"
    "    WINDOW w AS (ORDER BY i.n ROWS UNBOUNDED PRECEDING)\n"
    ") AS t\n"
    "WHERE k = 1 OR upto <= $3\n"
    "ORDER BY n";

// Yields the matching snapshot rows in no set order, so the answer doesn't line up with the ids
// asked for and has to be compared as a set.
constexpr const char* existing_label = "select:vm_runtime_snapshots_existing";
constexpr const char* existing_sql =
    "SELECT vm_id\n"
    "FROM vm_runtime_snapshots\n"
    "WHERE vm_id = ANY($1)";

tl::unexpected<PollOutcomeError> poll_failed(pg::Error e) {
  return tl::unexpected(PollOutcomeError{PollOutcomeError::Database{std::move(e)}});
}

tl::unexpected<FindExistingVmRuntimesError> find_failed(pg::Error e) {
  return tl::unexpected(FindExistingVmRuntimesError{std::move(e)});
}

}  // namespace

std::string PollOutcomeError::debug() const {
  // With `Database` ruled out, `std::get` below takes `CorruptRow` for granted; a further
  // alternative in `kind` would make it throw `std::bad_variant_access`.
  if (const auto* d = std::get_if<Database>(&kind)) {
    return fmt::format("Database({})", d->error.debug());
  }
  return fmt::format("CorruptRow({})", std::get<CorruptRow>(kind).vm_id.to_string());
}

std::string FindExistingVmRuntimesError::debug() const {
  return fmt::format("Database({})", error.debug());
}

std::string WaitForOutcomeError::message() const {
  // There is no catch-all overload, so an alternative added to `kind` stops the build until it
  // gets a text here.
  struct Visitor {
    std::string operator()(const Poll& e) const {
      return fmt::format("poll outcome: {}", e.error.debug());
    }
    std::string operator()(const NotFound&) const { return "instance not found"; }
    std::string operator()(const Deserialize& e) const {
      return fmt::format("deserialize outcome: {}", e.error.debug());
    }
    std::string operator()(const FindExisting& e) const {
      return fmt::format("find existing vm runtime: {}", e.error.debug());
    }
    std::string operator()(const Stopped&) const { return "stopped"; }
  };
  return std::visit(Visitor{}, kind);
}

// An error blob wins over a result blob. The function doesn't reject a pair with both or neither
// set; `row_outcome` does that before calling it.
msgpack::Result<Outcome> decode(const MsgPackCodec& codec, const std::optional<Bytes>& result,
                                const std::optional<Bytes>& error) {
  if (error) {
    auto exception = codec.decode<OutcomeException>(*error);
    if (!exception) return tl::unexpected(std::move(exception).error());
    return Outcome{std::move(*exception)};
  }
  // An lvalue of the same const type as `*result`, so the conditional below binds to the stored
  // blob instead of copying it. An absent result is decoded as zero bytes.
  static const Bytes nothing;
  auto value = codec.decode<vm_value::ReadyValue>(result ? *result : nothing);
  if (!value) return tl::unexpected(std::move(value).error());
  return Outcome{std::move(*value)};
}

tl::expected<Outcome, WaitForOutcomeError> row_outcome(const MsgPackCodec& codec,
                                                       const OutcomeRow& row) {
  // Must come before the corrupt-row check: the statement returns NULL for a blob over this same
  // limit, so an oversized outcome arrives with both columns empty and would pass for corruption.
  // It becomes an exception outcome, not an error, so the wait ends with an answer the client can
  // read.
  if (row.stored_bytes > max_read_outcome_bytes) {
    return Outcome{OutcomeException{
        std::string(vm_runtime_core::bound_exception_type),
        vm_value::ReadyValue::from_string(fmt::format(
            "the workflow's outcome is stored in {} bytes, more than a reply to a client can carry "
            "(the {}-byte message limit)",
            row.stored_bytes, proto::max_message_bytes))}};
  }
  // Exactly one of the two must be set; both or neither is a corrupt row.
  if (row.result.has_value() == row.error.has_value()) {
    return tl::unexpected(WaitForOutcomeError{
        WaitForOutcomeError::Poll{PollOutcomeError{PollOutcomeError::CorruptRow{row.vm_id}}}});
  }
  auto outcome = decode(codec, row.result, row.error);
  if (!outcome) {
    return tl::unexpected(
        WaitForOutcomeError{WaitForOutcomeError::Deserialize{std::move(outcome).error()}});
  }
  return std::move(*outcome);
}

tl::expected<PolledOutcomes, PollOutcomeError> OutcomePollingService::poll_outcomes(
    std::span<const InstanceId> vm_ids, std::size_t max_bytes) const {
  // Created before the connection is acquired, so its scope also spans the wait for the pool and
  // the reading of the rows.
  metrics::Timed timed{
      detail::statement_metrics("poll_outcome", poll_label, std::optional{vm_ids.size()})};
  std::vector<pg::Uuid> raw;
  raw.reserve(vm_ids.size());
  for (const InstanceId& id : vm_ids) raw.push_back(backend_postgres::to_uuid(id));
  pg::Params params;
  // The order fixes $1, $2 and $3. With $3 = 8 and blobs of 4, 5 and 3 bytes, the running sums are
  // 4, 9 and 12, so one row comes back. The sum never falls, hence the rows returned are always a
  // prefix of those found. The clamp keeps a huge `max_bytes` from turning negative, which would
  // cut every poll down to its first row.
  params.add_uuid_array(raw)
      .add_int8(static_cast<std::int64_t>(max_read_outcome_bytes))
      .add_int8(static_cast<std::int64_t>(
          std::min<std::size_t>(max_bytes, static_cast<std::size_t>(INT64_MAX))));
  auto conn = backend_.pool().acquire();
  if (!conn) return poll_failed(std::move(conn).error());
  auto rows = conn->query_prepared(poll_sql, params);
  if (!rows) return poll_failed(std::move(rows).error());
  // Starts as if every id were answered, which holds when no row was left out: ids without a row
  // simply have no outcome yet.
  PolledOutcomes polled{{}, vm_ids.size()};
  if (rows->size() == 0) return polled;
  auto id_col = rows->column("vm_id", pg::oid::uuid);
  if (!id_col) return poll_failed(std::move(id_col).error());
  auto result_col = rows->column("result", pg::oid::bytea);
  if (!result_col) return poll_failed(std::move(result_col).error());
  auto error_col = rows->column("error", pg::oid::bytea);
  if (!error_col) return poll_failed(std::move(error_col).error());
  auto size_col = rows->column("stored_bytes", pg::oid::int8);
  if (!size_col) return poll_failed(std::move(size_col).error());
  auto n_col = rows->column("n", pg::oid::int8);
  if (!n_col) return poll_failed(std::move(n_col).error());
  auto found_col = rows->column("found", pg::oid::int8);
  if (!found_col) return poll_failed(std::move(found_col).error());
  polled.rows.reserve(rows->size());
  std::int64_t last = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto id = rows->uuid(i, *id_col);
    if (!id) return poll_failed(std::move(id).error());
    // A nil id fails the whole poll; rows already read are discarded with it.
    auto instance = InstanceId::from_bytes(id->bytes());
    if (!instance) {
      return poll_failed(pg::Error::decode("nil uuid read from vm_id where an id is expected"));
    }
    auto result = rows->opt_bytea(i, *result_col);
    if (!result) return poll_failed(std::move(result).error());
    auto error = rows->opt_bytea(i, *error_col);
    if (!error) return poll_failed(std::move(error).error());
    // The statement coalesces a missing size to 0, so this column is never NULL and the cast to
    // unsigned below can't wrap.
    auto size = rows->int8(i, *size_col);
    if (!size) return poll_failed(std::move(size).error());
    auto n = rows->int8(i, *n_col);
    if (!n) return poll_failed(std::move(n).error());
    last = std::max(last, *n);
    polled.rows.push_back(OutcomeRow{*instance, std::move(*result), std::move(*error),
                                     static_cast<std::uint64_t>(*size)});
  }
  // The count is taken before the outer WHERE drops rows, and is the same in each row, so the
  // first one is enough.
  auto found = rows->int8(0, *found_col);
  if (!found) return poll_failed(std::move(found).error());
  // Rows left out for their bytes: the ids up to the last row returned are answered.
  if (static_cast<std::size_t>(*found) > polled.rows.size() && last > 0) {
    // Say five ids are asked for, the 1st, 2nd and 4th have rows, and the bound lets two through:
    // `found` is 3, `last` is 2, so `answered` is 2 and the caller goes on from the 3rd id.
    // Positions count from 1 and the first row always comes back, so each call makes progress.
    polled.answered = std::min(vm_ids.size(), static_cast<std::size_t>(last));
  }
  return polled;
}

// Ids without a snapshot row are left out of the answer, not reported as errors;
// `OutcomeWaits::poll_round` turns those absences into `NotFound`.
tl::expected<std::vector<InstanceId>, FindExistingVmRuntimesError>
OutcomePollingService::find_existing_vm_runtimes(std::span<const InstanceId> vm_ids) const {
  metrics::Timed timed{
      detail::statement_metrics("find_existing_vm_runtimes", existing_label, std::nullopt)};
  std::vector<pg::Uuid> raw;
  raw.reserve(vm_ids.size());
  for (const InstanceId& id : vm_ids) raw.push_back(backend_postgres::to_uuid(id));
  pg::Params params;
  params.add_uuid_array(raw);
  auto conn = backend_.pool().acquire();
  if (!conn) return find_failed(std::move(conn).error());
  auto rows = conn->query_prepared(existing_sql, params);
  if (!rows) return find_failed(std::move(rows).error());
  auto col = rows->column("vm_id", pg::oid::uuid);
  if (!col) return find_failed(std::move(col).error());
  std::vector<InstanceId> found;
  found.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto id = rows->uuid(i, *col);
    if (!id) return find_failed(std::move(id).error());
    auto instance = InstanceId::from_bytes(id->bytes());
    if (!instance) {
      // Skipping the row instead would make an existing instance look absent to the caller.
      return find_failed(pg::Error::decode("nil uuid read from vm_id where an id is expected"));
    }
    found.push_back(*instance);
  }
  return found;
}

}  // namespace trelvon::workflow_service_vm_runtimes
