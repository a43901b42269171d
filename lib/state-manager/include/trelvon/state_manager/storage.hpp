// Maps: the storage of a State (state.hpp): the live map (key -> entry, authoritative) and the
// idle map (key -> release instant, a secondary index of entries that may be due for
// sweeping), each sharded with a lock per shard.
//
// An entry counts its holders (`refs`), holds the value's once-cell (empty until the factory
// succeeds) and, while nobody holds it, the instant of its last release. The idle map is
// updated after the live shard is released; a sweep re-checks each candidate against its live
// entry under the shard lock, so a stale idle instant never removes a held entry.
//
// Threads: every operation may be called from any thread at once.
#pragma once

#include <trelvon/task_kit/once_cell.hpp>
#include <trelvon/task_kit/time.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace trelvon::state_manager {

namespace detail {
// WARN "detected race at state handle drop; ..." (target trelvon_state_manager::storage).
void warn_release_race();
inline constexpr std::size_t shard_count = 16;
}  // namespace detail

template <typename Key, typename Value>
class Maps {
 public:
  using Cell = task_kit::OnceCell<Value>;

  explicit Maps(const task_kit::Clock& clock) : clock_(&clock) {}
  Maps(const Maps&) = delete;
  Maps& operator=(const Maps&) = delete;

  // Registers one more holder and returns the key's cell, creating the entry when absent.
  std::shared_ptr<Cell> acquire(const Key& key) {
    std::shared_ptr<Cell> cell;
    {
      auto& shard = live_shard(key);
      std::unique_lock lock(shard.mutex);
      Entry& e = shard.map[key];
      if (!e.cell) e.cell = std::make_shared<Cell>();
      ++e.refs;
      e.released_at.reset();
      cell = e.cell;
    }
    auto& idle = idle_shard(key);
    std::lock_guard lock(idle.mutex);
    idle.map.erase(key);
    return cell;
  }

  // Gives one holder back (the drop of a Guard).
  void release(const Key& key) {
    const task_kit::TimePoint now = clock_->now();
    std::optional<Entry> removed;  // destroyed after the locks are let go
    {
      auto& shard = live_shard(key);
      std::unique_lock lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end() || it->second.refs == 0) return;
      Entry& e = it->second;
      if (--e.refs > 0) return;
      if (e.cell->get() == nullptr || e.discard) {
        removed.emplace(std::move(e));
        shard.map.erase(it);
      } else {
        e.released_at = now;
      }
    }
    if (removed) return;
    auto& idle = idle_shard(key);
    std::lock_guard lock(idle.mutex);
    auto [it, inserted] = idle.map.insert_or_assign(key, now);
    if (!inserted) detail::warn_release_race();
  }

  // The entry is removed at its last release instead of idling; when nobody holds it now, it
  // is removed at once.
  void discard_when_released(const Key& key) {
    std::optional<Entry> removed;
    {
      auto& shard = live_shard(key);
      std::unique_lock lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) return;
      if (it->second.refs > 0) {
        it->second.discard = true;
        return;
      }
      removed.emplace(std::move(it->second));
      shard.map.erase(it);
    }
    auto& idle = idle_shard(key);
    std::lock_guard lock(idle.mutex);
    idle.map.erase(key);
  }

  // Drops every value released longer than `retention` ago and not acquired since. Returns how
  // many entries it removed.
  std::size_t sweep(task_kit::Duration retention) {
    const task_kit::TimePoint now = clock_->now();
    auto expired = [&](task_kit::TimePoint at) { return now - at > retention; };
    std::vector<Key> candidates;
    for (auto& idle : idle_) {
      std::lock_guard lock(idle.mutex);
      for (auto it = idle.map.begin(); it != idle.map.end();) {
        if (expired(it->second)) {
          candidates.push_back(it->first);
          it = idle.map.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::vector<Entry> removed;
    for (const Key& key : candidates) {
      auto& shard = live_shard(key);
      std::unique_lock lock(shard.mutex);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) continue;
      const Entry& e = it->second;
      if (e.refs == 0 && e.released_at && expired(*e.released_at)) {
        removed.push_back(std::move(it->second));
        shard.map.erase(it);
      }
    }
    return removed.size();
  }

  // Gauges for tests and metrics.
  std::size_t live_count() const { return count(live_); }
  std::size_t idle_count() const { return count(idle_); }
  bool contains(const Key& key) const {
    auto& shard = const_cast<Maps*>(this)->live_shard(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.count(key) != 0;
  }

 private:
  struct Entry {
    std::uint64_t refs = 0;
    std::shared_ptr<Cell> cell;
    std::optional<task_kit::TimePoint> released_at;
    bool discard = false;
  };
  struct LiveShard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Entry> map;
  };
  struct IdleShard {
    mutable std::mutex mutex;
    std::unordered_map<Key, task_kit::TimePoint> map;
  };

  static std::size_t shard_of(const Key& key) {
    return std::hash<Key>{}(key) % detail::shard_count;
  }
  LiveShard& live_shard(const Key& key) { return live_[shard_of(key)]; }
  IdleShard& idle_shard(const Key& key) { return idle_[shard_of(key)]; }
  template <typename Shards>
  static std::size_t count(const Shards& shards) {
    std::size_t n = 0;
    for (const auto& s : shards) {
      std::unique_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  const task_kit::Clock* clock_;
  std::array<LiveShard, detail::shard_count> live_;
  std::array<IdleShard, detail::shard_count> idle_;
};

}  // namespace trelvon::state_manager
