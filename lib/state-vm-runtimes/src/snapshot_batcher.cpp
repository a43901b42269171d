#include <trelvon/log/log.hpp>
#include <trelvon/state_vm_runtimes/snapshot_batcher.hpp>

namespace trelvon::state_vm_runtimes {

std::string debug(SnapshotBatchError e) {
  switch (e) {
    case SnapshotBatchError::Store:
      return "Store";
    case SnapshotBatchError::Fenced:
      return "Fenced";
    case SnapshotBatchError::Closed:
      break;
  }
  return "Closed";
}

namespace detail {
void log_store_failed(const backend_postgres::Error& e) {
  static const log::Logger logger{"trelvon_state_vm_runtimes::snapshot_batcher"};
  logger.warn("storing a snapshot batch failed", {{"error", e.debug()}});
}
}  // namespace detail

tl::expected<void, vm_driver::CauseError> SnapshotAdapter::persist_snapshot(
    std::span<const std::uint8_t> snapshot) {
  auto reply = batcher_.submit(SnapshotItem{vm_id_, {snapshot.begin(), snapshot.end()}});
  if (!reply) return tl::unexpected(vm_driver::CauseError{debug(SnapshotBatchError::Closed)});
  if (!*reply) return tl::unexpected(vm_driver::CauseError{debug(reply->error())});
  return {};
}

}  // namespace trelvon::state_vm_runtimes
