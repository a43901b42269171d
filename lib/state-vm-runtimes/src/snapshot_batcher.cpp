/*
 * Supports the storing of snapshots in batches and connects a driver to the batcher. The helpers
 * in `detail` decide whether a failed statement hit its time limit, count such give-ups per
 * instance and log them. `SnapshotAdapter` is the driver's side: it submits one snapshot, takes
 * the reply and turns a failure into an error or an exception.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/state_vm_runtimes/snapshot_batcher.hpp>

#include <algorithm>
#include <new>
#include <string>

namespace trelvon::state_vm_runtimes {

// `Closed` leaves the switch to share the final return, which also covers a value outside the
// enumerators.
std::string debug(SnapshotBatchError e) {
  switch (e) {
    case SnapshotBatchError::Store:
      return "Store";
    case SnapshotBatchError::Fenced:
      return "Fenced";
    case SnapshotBatchError::Unstorable:
      return "Unstorable";
    case SnapshotBatchError::OutOfMemory:
      return "OutOfMemory";
    case SnapshotBatchError::Closed:
      break;
  }
  return "Closed";
}

namespace detail {
const log::Logger& logger() {
  static const log::Logger logger{"trelvon_state_vm_runtimes::snapshot_batcher"};
  return logger;
}

void log_store_failed(const backend_postgres::Error& e) {
  logger().warn("storing a snapshot batch failed", {{"error", e.debug()}});
}

// True for a statement the server cancelled (57014 is PostgreSQL's query_canceled) or one the pool
// reports as having outlived its limit. An error that is not a `DatabaseFailure`, such as
// `OutOfRange`, is false.
bool gave_up_at_statement_limit(const backend_postgres::Error& e) {
  const auto* failure = e.get<backend_postgres::DatabaseFailure>();
  if (failure == nullptr) return false;
  const postgres_pool::Error& error = failure->error;
  return (error.kind() == postgres_pool::Error::Kind::server && error.sqlstate() == "57014") ||
         error.outlived_statement_limit();
}

void log_trying_smaller(task_kit::Duration pause, std::size_t statement_bytes) {
  logger().warn(
      "a snapshot statement outlived its limit; trying smaller ones",
      {{"backoff",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) +
            "ms"},
       {"statement_bytes", statement_bytes}});
}

// Counts one give-up for the item's instance and picks the answer. With `ends_after` 3, the first
// two return `Store` and the third returns `Unstorable` with the message the run ends with.
SnapshotFailure gave_up(SnapshotGiveUps& give_ups, const SnapshotItem& item) {
  SnapshotGiveUpCount& counted = give_ups.counts[item.vm_id];
  // The first give-up sets the size outright, so the entry's initial value never enters the
  // minimum. Sizes 5 and then 3 leave 3.
  counted.smallest_bytes = counted.count == 0
                               ? item.snapshot.size()
                               : std::min(counted.smallest_bytes, item.snapshot.size());
  const std::uint32_t count = ++counted.count;
  const StatementLimit& limit = give_ups.limit;
  logger().error("a snapshot could not be stored within the statement limit",
                 {{"vm_id", item.vm_id.to_string()},
                  {"snapshot_bytes", item.snapshot.size()},
                  {"statement_limit_ms", limit.limit.count()},
                  {"setting", limit.setting},
                  {"give_ups", count}});
  // An `ends_after` of 0 acts as 1: the first give-up is then already final.
  if (count < std::max<std::uint32_t>(limit.ends_after, 1)) return SnapshotBatchError::Store;
  // Ends the validity of `counted`; a later give-up of this instance starts again from 1.
  give_ups.counts.erase(item.vm_id);
  return SnapshotFailure{SnapshotBatchError::Unstorable,
                         "the workflow's snapshot of " + std::to_string(item.snapshot.size()) +
                             " bytes could not be stored within the statement limit of " +
                             std::to_string(limit.limit.count()) + " ms (" + limit.setting + ")"};
}
void log_out_of_memory(const SnapshotItem& item) {
  logger().error("memory ran out while a snapshot was stored; its run ends with that failure",
                 {{"vm_id", item.vm_id.to_string()}, {"snapshot_bytes", item.snapshot.size()}});
}
}  // namespace detail

tl::expected<void, vm_driver::CauseError> SnapshotAdapter::persist_snapshot(
    std::span<const std::uint8_t> snapshot) {
  // The item owns a copy of the bytes, as the span belongs to the caller. An empty `reply` means
  // the batcher has closed, while a failure inside it concerns this snapshot.
  auto reply = batcher_.submit(SnapshotItem{vm_id_, {snapshot.begin(), snapshot.end()}});
  if (!reply) return tl::unexpected(vm_driver::CauseError{debug(SnapshotBatchError::Closed)});
  // Stored alone, the snapshot still found no memory: the run's own failure, as if its encoding
  // had run out.
  if (!*reply && reply->error().kind == SnapshotBatchError::OutOfMemory) throw std::bad_alloc();
  if (!*reply) {
    // Passes the reply's message on, so the `Unstorable` text with its size and limit reaches the
    // driver.
    return tl::unexpected(vm_driver::CauseError{debug(reply->error()), reply->error().message});
  }
  return {};
}

}  // namespace trelvon::state_vm_runtimes
