// The request rows of this node that a live dispatch accounts for.
//
//   auto ledger = std::make_shared<DeliveryLedger>();
//   if (ledger->claim(key)) { /* record or lock the row, deliver it, track its lock */ }
//   ledger->release(key);   // not delivered after all, or its row is gone
//
// A row locked by this node is either in the ledger (a dispatch delivered it, or is about to,
// and its lock is or will be renewed) or stranded: recorded or locked here but never handed to
// the worker pool. Revival and adoption take over stranded rows of this node as they take over
// lapsed ones, and skip the claimed ones, so a call in flight is not delivered twice. A key is
// claimed before its row is recorded or delivered, and released when the dispatch gives it up
// or when lock renewal finds the row gone.
//
// Threads: every method may be called from any thread. The keys are spread over shards by
// hash, each with its own mutex held for one set operation, so the instances' drivers that claim
// and the threads that release seldom meet on one lock.
#pragma once

#include <trelvon/backend_postgres/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace trelvon::action_effect_reconciler {

class DeliveryLedger {
 public:
  // True when `key` was not claimed yet and now is.
  [[nodiscard]] bool claim(const backend_postgres::ActionCallRequestKey& key) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    return shard.keys.insert(key).second;
  }
  void release(const backend_postgres::ActionCallRequestKey& key) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    shard.keys.erase(key);
  }
  [[nodiscard]] bool contains(const backend_postgres::ActionCallRequestKey& key) const {
    const Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    return shard.keys.count(key) != 0;
  }
  // The keys claimed now (each shard counted under its own lock).
  [[nodiscard]] std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      n += shard.keys.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t shard_count = 64;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::set<backend_postgres::ActionCallRequestKey> keys;
  };

  static std::size_t index_of(const backend_postgres::ActionCallRequestKey& key) {
    std::uint64_t h = std::hash<backend_postgres::InstanceId>{}(key.vm_id) +
                      key.promise_state_id * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h % shard_count);
  }
  Shard& shard_of(const backend_postgres::ActionCallRequestKey& key) {
    return shards_[index_of(key)];
  }
  const Shard& shard_of(const backend_postgres::ActionCallRequestKey& key) const {
    return shards_[index_of(key)];
  }

  std::array<Shard, shard_count> shards_;
};

}  // namespace trelvon::action_effect_reconciler
