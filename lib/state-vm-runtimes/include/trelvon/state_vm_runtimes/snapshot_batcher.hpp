// The snapshot batcher and each driver's persister on it.
//
//   auto b = snapshot_batcher(backend, {max, delay}, stop.child());
//   spawn("snapshot batcher", std::move(b.run));
//   SnapshotAdapter persister{vm_id, b.handle};        // a vm_driver::SnapshotPersister
//
// Batches are deduplicated by instance id, newest snapshot wins: the snapshot submitted last for
// an instance is the one written and every submitter of that instance gets the batch's reply.
// The flush is one "update:vm_runtime_snapshots_snapshot" statement; an instance whose row is
// gone is skipped and still answered with success. A failed statement answers every submitter
// of the batch `Store` and logs WARN "storing a snapshot batch failed" (target
// `trelvon_state_vm_runtimes::snapshot_batcher`); it is not retried. With `PinnedWrites::node`
// set, each snapshot is written only while the instance's pin is still that node's (in the
// statement); an instance refused so is answered `Fenced` (nothing written) and given to
// `PinnedWrites::refused`.
//
// `SnapshotAdapter::persist_snapshot` copies the bytes, submits them and waits for the batch;
// a closed batcher (or a dropped reply) is `Closed`. Threads: see batcher.hpp; one adapter per
// driver, used on its thread.
#pragma once

#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/batcher/strategy.hpp>
#include <trelvon/task_kit/unique_function.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace trelvon::state_vm_runtimes {

using backend_postgres::InstanceId;
using backend_postgres::PinnedWrites;
using backend_postgres::SnapshotItem;

// Travels inside other errors: "Store", "Closed", "Fenced".
enum class SnapshotBatchError : std::uint8_t { Store, Closed, Fenced };
std::string debug(SnapshotBatchError e);

using SnapshotReply = tl::expected<void, SnapshotBatchError>;
using SnapshotBatcherHandle = batcher::BatcherHandle<SnapshotItem, SnapshotReply>;

struct SnapshotKey {
  InstanceId operator()(const SnapshotItem& item) const { return item.vm_id; }
};
using SnapshotStrategy =
    batcher::DeduplicatingWriteStrategy<SnapshotItem, SnapshotReply, SnapshotKey,
                                        batcher::NewestWins<SnapshotItem, SnapshotReply>>;

namespace detail {
void log_store_failed(const backend_postgres::Error& e);
}

template <typename Backend>
std::vector<SnapshotReply> flush_snapshots(const Backend& backend,
                                           std::vector<SnapshotItem>&& items,
                                           const PinnedWrites& pinned = {}) {
  auto r = backend.store_snapshots(std::span<const SnapshotItem>(items), pinned.node);
  if (r) {
    std::vector<SnapshotReply> out(items.size());
    if (r->empty()) return out;
    if (pinned.refused) {
      for (const auto& id : *r) pinned.refused(id);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (std::find(r->begin(), r->end(), items[i].vm_id) != r->end()) {
        out[i] = tl::unexpected(SnapshotBatchError::Fenced);
      }
    }
    return out;
  }
  detail::log_store_failed(r.error());
  return std::vector<SnapshotReply>(items.size(), tl::unexpected(SnapshotBatchError::Store));
}

struct SnapshotBatcher {
  SnapshotBatcherHandle handle;
  task_kit::UniqueFunction run;  // the task body of "snapshot batcher"
};

template <typename Backend>
[[nodiscard]] SnapshotBatcher snapshot_batcher(
    Backend backend, batcher::Settings settings, task_kit::CancellationToken shutdown,
    const task_kit::Clock& clock = task_kit::system_clock(), PinnedWrites pinned = {}) {
  auto intake = batcher::make_intake<SnapshotItem, SnapshotReply>(settings);
  task_kit::UniqueFunction run = [rx = std::move(intake.receiver), settings,
                                  backend = std::move(backend), shutdown = std::move(shutdown),
                                  &clock, pinned = std::move(pinned)]() mutable {
    batcher::run(
        std::move(rx), settings, SnapshotStrategy{SnapshotKey{}, {}},
        [&](std::vector<SnapshotItem>&& items) {
          return flush_snapshots(backend, std::move(items), pinned);
        },
        shutdown, clock);
  };
  return SnapshotBatcher{std::move(intake.handle), std::move(run)};
}

class SnapshotAdapter final : public vm_driver::SnapshotPersister {
 public:
  SnapshotAdapter(InstanceId vm_id, SnapshotBatcherHandle batcher)
      : vm_id_(vm_id), batcher_(std::move(batcher)) {}

  [[nodiscard]] tl::expected<void, vm_driver::CauseError> persist_snapshot(
      std::span<const std::uint8_t> snapshot) override;

 private:
  InstanceId vm_id_;
  SnapshotBatcherHandle batcher_;
};

}  // namespace trelvon::state_vm_runtimes
