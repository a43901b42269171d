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
// of the batch not yet stored `Store` and logs WARN "storing a snapshot batch failed" (target
// `trelvon_state_vm_runtimes::snapshot_batcher`); it is not retried, but for the statement limit
// (below). With `PinnedWrites::node`
// set, each snapshot is written only while the instance's pin is still that node's (in the
// statement); an instance refused so is answered `Fenced` (nothing written) and given to
// `PinnedWrites::refused`.
//
// A batch is stored in attempts of at most the batcher's `StatementBound` of snapshot bytes (the
// first snapshot always), a large snapshot's chunks in statements of at most as many bytes (4 MiB
// at most, one chunk at least). A statement that gave up on the statement limit (one the server
// cancelled there, SQLSTATE 57014, or one whose server took the cancel but answered neither it
// nor the statement in time, so that the pool closed the connection:
// `postgres_pool::Error::outlived_statement_limit`; a large snapshot's statement often ends so,
// its server still reading or writing the bytes) is never sent again whole: while the attempt
// can be cut smaller (fewer snapshots, or smaller chunk statements) the bound is halved and it is
// tried again after the bound's pause (WARN "a snapshot statement outlived its limit; trying
// smaller ones", fields `backoff` and `statement_bytes`); the bound grows back as statements end
// in time. A snapshot that outlives the limit alone even so is charged with a give-up. A
// connection the server or the network broke (a restart, a killed server process) is no such
// give-up. Each give-up logs ERROR "a snapshot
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

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/batcher/strategy.hpp>
#include <trelvon/task_kit/interval.hpp>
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
// WARN "a snapshot statement outlived its limit; trying smaller ones".
void log_trying_smaller(task_kit::Duration pause, std::size_t statement_bytes);
}  // namespace detail

template <typename Backend>
std::vector<SnapshotReply> flush_snapshots(
    const Backend& backend, std::span<const SnapshotItem> items, const PinnedWrites& pinned = {},
    SnapshotGiveUps* give_ups = nullptr, batcher::StatementBound* bound = nullptr,
    const task_kit::Clock& clock = task_kit::system_clock()) {
  batcher::StatementBound own;
  batcher::StatementBound& statements = bound != nullptr ? *bound : own;
  const auto weigh = [](const SnapshotItem& item) { return item.snapshot.size(); };
  std::vector<SnapshotReply> out(items.size());
  std::size_t done = 0;
  while (done < items.size()) {
    // One attempt stores at most the bound's bytes of snapshots (the first always), and writes
    // a large one's chunks in statements of at most as many bytes (one chunk at least).
    const std::span<const SnapshotItem> rest(items.data() + done, items.size() - done);
    const std::size_t taken = statements.take(rest, weigh);
    const std::span<const SnapshotItem> batch = rest.first(taken);
    const std::size_t chunk_bytes =
        std::min(statements.bytes(), backend_postgres::snapshot_chunk_statement_bytes);
    auto r = backend.store_snapshots(batch, pinned.node, chunk_bytes);
    if (r) {
      statements.succeeded();
      if (give_ups != nullptr && !give_ups->counts.empty()) {
        for (const auto& item : batch) {
          auto counted = give_ups->counts.find(item.vm_id);
          if (counted != give_ups->counts.end() &&
              item.snapshot.size() >= counted->second.smallest_bytes &&
              std::find(r->begin(), r->end(), item.vm_id) == r->end()) {
            give_ups->counts.erase(counted);
          }
        }
      }
      if (pinned.refused) {
        for (const auto& id : *r) pinned.refused(id);
      }
      for (std::size_t i = 0; i < taken; ++i) {
        if (std::find(r->begin(), r->end(), batch[i].vm_id) != r->end()) {
          out[done + i] = tl::unexpected(SnapshotFailure{SnapshotBatchError::Fenced});
        }
      }
      done += taken;
      continue;
    }
    detail::log_store_failed(r.error());
    if (give_ups != nullptr && detail::gave_up_at_statement_limit(r.error())) {
      // Not sent again whole: while the attempt can be cut smaller (fewer snapshots, or a large
      // one's chunks in smaller statements), it is tried again so after the bound's pause; a
      // snapshot alone that outlives the limit even so is the one charged with the give-up.
      std::size_t carried = 0;
      for (const auto& item : batch) carried += weigh(item);
      const bool chunked = batch.front().snapshot.size() >= backend_postgres::snapshot_chunked_from;
      if (taken == 1 && chunked) {
        carried = std::min(carried, chunk_bytes);
      }
      const bool smaller =
          taken > 1 || (chunked && chunk_bytes > backend_postgres::snapshot_chunk_max_bytes);
      const task_kit::Duration pause = statements.outlived(carried);
      if (smaller) {
        detail::log_trying_smaller(pause, statements.bytes());
        (void)task_kit::sleep_for(pause, task_kit::CancellationToken{}, clock);
        continue;
      }
      out[done] = tl::unexpected(detail::gave_up(*give_ups, batch.front()));
      ++done;
      continue;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(),
              SnapshotReply(tl::unexpected(SnapshotFailure{SnapshotBatchError::Store})));
    return out;
  }
  return out;
}

// `flush_snapshots`, each snapshot again alone when memory runs out (see the banner).
template <typename Backend>
std::vector<SnapshotReply> flush_snapshots_apart(
    const Backend& backend, std::span<const SnapshotItem> items, const PinnedWrites& pinned = {},
    SnapshotGiveUps* give_ups = nullptr, batcher::StatementBound* bound = nullptr,
    const task_kit::Clock& clock = task_kit::system_clock()) {
  return batcher::flush_apart_when_memory_fails(
      items,
      [&](std::span<const SnapshotItem> some) {
        return flush_snapshots(backend, some, pinned, give_ups, bound, clock);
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
                                  give_ups = SnapshotGiveUps{std::move(limit)},
                                  bound = batcher::StatementBound(settings.max_bytes)]() mutable {
    batcher::run(
        std::move(rx), settings, SnapshotStrategy{SnapshotKey{}, {}},
        [&](std::vector<SnapshotItem>&& items) {
          return flush_snapshots_apart(backend, std::span<const SnapshotItem>(items), pinned,
                                       &give_ups, &bound, clock);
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
