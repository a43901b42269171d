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
// Each claimed key also carries its lock's local deadline on the monotonic clock: none (already
// passed) from the claim until the lock is handed to renewal (`hold_from`: the instant before
// the statement that took or created the lock, plus the lock's time-to-live), moved forward by
// each confirmed renewal (`hold_until`) and put back in the past when the lock is found lost
// (`expire`). A call is handed to a worker only while its key's deadline lies ahead
// (`held_until`, read by the hand-out check, hand_out.hpp).
//
// A key whose completion reached this node (`settle`: the pollers delivered it, whoever recorded
// it) is forgotten at once, so that no dispatch of it is handed out or sent from then on, and is
// refused by `claim` for one time-to-live after: a revival or an adoption statement that locked
// the row just before it went may still be delivering it, and any lock it took has lapsed by
// then (its dispatch would be refused as lapsed). The settled keys kept are those of the last
// time-to-live, on their shard, dropped oldest first as later ones come.
//
// Threads: every method may be called from any thread. The keys are spread over shards by
// hash, each with its own mutex held for one set operation, so the instances' drivers that claim
// and the threads that release seldom meet on one lock.
#pragma once

#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace trelvon::action_effect_reconciler {

class DeliveryLedger {
 public:
  // `ttl`: the request locks' time-to-live, which `hold_from` adds; `clock` times how long a
  // settled key stays refused.
  explicit DeliveryLedger(task_kit::Duration ttl = std::chrono::seconds(15),
                          const task_kit::Clock& clock = task_kit::system_clock())
      : ttl_(ttl), clock_(&clock) {}

  // True when `key` was not claimed yet and now is (with no deadline yet); false also while it
  // is settled (see the banner).
  [[nodiscard]] bool claim(const backend_postgres::ActionCallRequestKey& key) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    if (!shard.settled.empty()) {
      forget_settled(shard, clock_->now());
      if (shard.settled.count(key) != 0) return false;
    }
    return shard.keys.try_emplace(key).second;
  }
  // The completion of `key` reached this node: the key is released at once, and refused by
  // `claim` for one time-to-live. True when a dispatch claimed it until now.
  bool settle(const backend_postgres::ActionCallRequestKey& key) {
    const task_kit::TimePoint now = clock_->now();
    const task_kit::TimePoint until = task_kit::saturating_add(now, ttl_);
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    forget_settled(shard, now);
    shard.settled[key] = until;
    shard.settled_order.emplace_back(until, key);
    return shard.keys.erase(key) != 0;
  }
  // A claimed key's lock was taken or created by a statement that began after `issued_at`: it
  // is held until `issued_at` plus the time-to-live. `fence`, when given, is the pin fence of
  // the key's instance as it was when the call was handed off: its call is no longer this
  // node's once it is cancelled, even after the instance's drive has ended. Nothing for a key
  // not claimed.
  void hold_from(const backend_postgres::ActionCallRequestKey& key, task_kit::TimePoint issued_at,
                 std::optional<task_kit::CancellationToken> fence = std::nullopt) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.keys.find(key); it != shard.keys.end()) {
      it->second.until = task_kit::saturating_add(issued_at, ttl_);
      if (fence) it->second.fence = std::move(fence);
    }
  }
  // A claimed key's lock is held until `deadline` (a confirmed renewal). Nothing for a key not
  // claimed.
  void hold_until(const backend_postgres::ActionCallRequestKey& key, task_kit::TimePoint deadline) {
    Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.keys.find(key); it != shard.keys.end()) it->second.until = deadline;
  }
  // A claimed key's lock is no longer known held; the key stays claimed.
  void expire(const backend_postgres::ActionCallRequestKey& key) {
    hold_until(key, task_kit::TimePoint::min());
  }
  // A claimed key's deadline; nothing for a key not claimed.
  [[nodiscard]] std::optional<task_kit::TimePoint> held_until(
      const backend_postgres::ActionCallRequestKey& key) const {
    const Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.keys.find(key);
    if (it == shard.keys.end()) return std::nullopt;
    return it->second.until;
  }
  // A claimed key's fence given to `hold_from`, cancelled: its instance was fenced.
  [[nodiscard]] bool fenced(const backend_postgres::ActionCallRequestKey& key) const {
    const Shard& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.keys.find(key);
    return it != shard.keys.end() && it->second.fence && it->second.fence->is_cancelled();
  }
  [[nodiscard]] task_kit::Duration ttl() const { return ttl_; }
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
  // The keys of the instances `vm_ids` claimed now, in no particular order (each shard looked
  // at under its own lock, by the instances' ranges of keys).
  [[nodiscard]] std::vector<backend_postgres::ActionCallRequestKey> claimed_of(
      std::span<const backend_postgres::InstanceId> vm_ids) const {
    std::vector<backend_postgres::ActionCallRequestKey> out;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (const auto& vm_id : vm_ids) {
        for (auto it = shard.keys.lower_bound({vm_id, 0});
             it != shard.keys.end() && it->first.vm_id == vm_id; ++it) {
          out.push_back(it->first);
        }
      }
    }
    return out;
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
  struct Held {
    task_kit::TimePoint until = task_kit::TimePoint::min();
    std::optional<task_kit::CancellationToken> fence;
  };
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::map<backend_postgres::ActionCallRequestKey, Held> keys;
    // Settled keys, each until the end of its refusal, and the same in the order they came.
    std::map<backend_postgres::ActionCallRequestKey, task_kit::TimePoint> settled;
    std::deque<std::pair<task_kit::TimePoint, backend_postgres::ActionCallRequestKey>>
        settled_order;
  };

  // Under the shard's mutex: drops the settled keys whose refusal has ended by `now`.
  static void forget_settled(Shard& shard, task_kit::TimePoint now) {
    while (!shard.settled_order.empty() && shard.settled_order.front().first <= now) {
      const auto& [until, key] = shard.settled_order.front();
      if (auto it = shard.settled.find(key); it != shard.settled.end() && it->second == until) {
        shard.settled.erase(it);
      }
      shard.settled_order.pop_front();
    }
  }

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

  task_kit::Duration ttl_;
  const task_kit::Clock* clock_;
  std::array<Shard, shard_count> shards_;
};

}  // namespace trelvon::action_effect_reconciler
