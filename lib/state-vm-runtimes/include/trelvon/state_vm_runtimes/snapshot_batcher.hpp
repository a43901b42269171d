// The snapshot batcher and each driver's persister on it.
//
//   auto b = snapshot_batcher(backend, {max, delay}, stop.child());
//   spawn("snapshot batcher", std::move(b.run));
//   SnapshotAdapter persister{vm_id, b.handle};        // a vm_driver::SnapshotPersister
//
// A batch carries at most `Settings::max_bytes` of snapshots (one larger snapshot goes alone).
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
// A statement that gave up on the statement limit is charged to the batch's largest snapshot:
// one the server cancelled there (SQLSTATE 57014), or one whose server took the cancel but
// answered neither it nor the statement in time, so that the pool closed the connection
// (`postgres_pool::Error::outlived_statement_limit`; a large snapshot's statement often ends so,
// its server still reading or writing the bytes). A connection the server or the network broke
// (a restart, a killed server process) is no such give-up. Each give-up logs ERROR "a snapshot
// could not be stored within the statement limit" with that instance, its snapshot's size, the
// limit and its setting (`StatementLimit`), and counts for it. Every submitter is answered `Store`
// (the instance is revived and tries again) until an instance has given up
// `StatementLimit::ends_after` times in a row, counted by the batcher across revivals; that one is
// answered `Unstorable` with the message "the workflow's snapshot of {size} bytes could not be
// stored within the statement limit of {ms} ms ({setting})", and its run ends with that error as
// its outcome. A stored snapshot at least as large as the smallest one that gave up clears its
// instance's count; a smaller one does not (a revived run stores the smaller snapshots of its
// earlier steps again before it comes back to the one that gave up). Other failures neither count
// nor clear.
//
// Memory that runs out while a batch is stored (its statement built, sent or answered) ends
// neither the batcher nor the node: each snapshot of the batch is stored again alone, and one
// that fails so alone is answered `OutOfMemory` (ERROR "memory ran out while a snapshot was
// stored; its run ends with that failure", with the instance and the snapshot's size), which
// the adapter throws as std::bad_alloc on the driver's thread: the run ends with it, as when
// memory runs out while its snapshot is encoded.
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
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace trelvon::state_vm_runtimes {

using backend_postgres::InstanceId;
using backend_postgres::PinnedWrites;
using backend_postgres::SnapshotItem;

// Travels inside other errors: "Store", "Closed", "Fenced", "Unstorable", "OutOfMemory".
enum class SnapshotBatchError : std::uint8_t { Store, Closed, Fenced, Unstorable, OutOfMemory };
std::string debug(SnapshotBatchError e);

// A failed submission; `message` is set for `Unstorable` only.
struct SnapshotFailure {
  SnapshotBatchError kind = SnapshotBatchError::Store;
  std::string message = {};
  SnapshotFailure(SnapshotBatchError k, std::string m = {})  // NOLINT: implicit on purpose
      : kind(k), message(std::move(m)) {}
  friend bool operator==(const SnapshotFailure&, const SnapshotFailure&) = default;
};
inline std::string debug(const SnapshotFailure& f) {
  return debug(f.kind);
}

// The statement limit of the batcher's connections and the setting that bounds it, for what a
// snapshot that gives up on it reports; and the give-ups in a row that end an instance's run.
struct StatementLimit {
  std::chrono::milliseconds limit{0};
  std::string setting;
  std::uint32_t ends_after = 3;
};

// One instance's give-ups since it last stored a snapshot as large as one that gave up.
struct SnapshotGiveUpCount {
  std::uint32_t count = 0;
  std::size_t smallest_bytes = 0;  // the smallest snapshot among them
};

// The batcher's give-ups per instance (see the banner).
struct SnapshotGiveUps {
  StatementLimit limit;
  std::unordered_map<InstanceId, SnapshotGiveUpCount> counts = {};
};

using SnapshotReply = tl::expected<void, SnapshotFailure>;
using SnapshotBatcherHandle = batcher::BatcherHandle<SnapshotItem, SnapshotReply>;

struct SnapshotKey {
  InstanceId operator()(const SnapshotItem& item) const { return item.vm_id; }
};
using SnapshotStrategy =
    batcher::DeduplicatingWriteStrategy<SnapshotItem, SnapshotReply, SnapshotKey,
                                        batcher::NewestWins<SnapshotItem, SnapshotReply>>;

namespace detail {
void log_store_failed(const backend_postgres::Error& e);
// Whether `e` is the statement given up at its limit (see the banner).
bool gave_up_at_statement_limit(const backend_postgres::Error& e);
// Counts and logs one give-up of `item`; answers what its submitters get.
SnapshotFailure gave_up(SnapshotGiveUps& give_ups, const SnapshotItem& item);
void log_out_of_memory(const SnapshotItem& item);
}  // namespace detail

template <typename Backend>
std::vector<SnapshotReply> flush_snapshots(const Backend& backend,
                                           std::span<const SnapshotItem> items,
                                           const PinnedWrites& pinned = {},
                                           SnapshotGiveUps* give_ups = nullptr) {
  auto r = backend.store_snapshots(items, pinned.node);
  if (r) {
    if (give_ups != nullptr && !give_ups->counts.empty()) {
      for (const auto& item : items) {
        auto counted = give_ups->counts.find(item.vm_id);
        if (counted != give_ups->counts.end() &&
            item.snapshot.size() >= counted->second.smallest_bytes &&
            std::find(r->begin(), r->end(), item.vm_id) == r->end()) {
          give_ups->counts.erase(counted);
        }
      }
    }
    std::vector<SnapshotReply> out(items.size());
    if (r->empty()) return out;
    if (pinned.refused) {
      for (const auto& id : *r) pinned.refused(id);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (std::find(r->begin(), r->end(), items[i].vm_id) != r->end()) {
        out[i] = tl::unexpected(SnapshotFailure{SnapshotBatchError::Fenced});
      }
    }
    return out;
  }
  detail::log_store_failed(r.error());
  if (give_ups != nullptr && detail::gave_up_at_statement_limit(r.error())) {
    std::vector<SnapshotReply> out(items.size(),
                                   tl::unexpected(SnapshotFailure{SnapshotBatchError::Store}));
    const auto largest = std::max_element(items.begin(), items.end(), [](auto& a, auto& b) {
      return a.snapshot.size() < b.snapshot.size();
    });
    out[largest - items.begin()] = tl::unexpected(detail::gave_up(*give_ups, *largest));
    return out;
  }
  return std::vector<SnapshotReply>(items.size(),
                                    tl::unexpected(SnapshotFailure{SnapshotBatchError::Store}));
}

template <typename Backend>
std::vector<SnapshotReply> flush_snapshots(const Backend& backend,
                                           std::vector<SnapshotItem>&& items,
                                           const PinnedWrites& pinned = {},
                                           SnapshotGiveUps* give_ups = nullptr) {
  return flush_snapshots(backend, std::span<const SnapshotItem>(items), pinned, give_ups);
}

// `flush_snapshots`, each snapshot again alone when memory runs out (see the banner).
template <typename Backend>
std::vector<SnapshotReply> flush_snapshots_apart(const Backend& backend,
                                                 std::span<const SnapshotItem> items,
                                                 const PinnedWrites& pinned = {},
                                                 SnapshotGiveUps* give_ups = nullptr) {
  return batcher::flush_apart_when_memory_fails(
      items,
      [&](std::span<const SnapshotItem> some) {
        return flush_snapshots(backend, some, pinned, give_ups);
      },
      [](const SnapshotItem& item) -> SnapshotReply {
        detail::log_out_of_memory(item);
        return tl::unexpected(SnapshotFailure{SnapshotBatchError::OutOfMemory});
      });
}

struct SnapshotBatcher {
  SnapshotBatcherHandle handle;
  task_kit::UniqueFunction run;  // the task body of "snapshot batcher"
};

template <typename Backend>
[[nodiscard]] SnapshotBatcher snapshot_batcher(
    Backend backend, batcher::Settings settings, task_kit::CancellationToken shutdown,
    const task_kit::Clock& clock = task_kit::system_clock(), PinnedWrites pinned = {},
    StatementLimit limit = {}) {
  auto intake = batcher::make_intake<SnapshotItem, SnapshotReply>(settings);
  task_kit::UniqueFunction run = [rx = std::move(intake.receiver), settings,
                                  backend = std::move(backend), shutdown = std::move(shutdown),
                                  &clock, pinned = std::move(pinned),
                                  give_ups = SnapshotGiveUps{std::move(limit)}]() mutable {
    batcher::run(
        std::move(rx), settings, SnapshotStrategy{SnapshotKey{}, {}},
        [&](std::vector<SnapshotItem>&& items) {
          return flush_snapshots_apart(backend, std::span<const SnapshotItem>(items), pinned,
                                       &give_ups);
        },
        [](const SnapshotItem& item) { return item.snapshot.size(); }, shutdown, clock);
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
