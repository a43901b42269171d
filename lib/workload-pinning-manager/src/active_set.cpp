/*
 * Tracks the pins a node holds, one entry per instance, and cancels a pin's fence token once the
 * pin may no longer be relied on. The maintenance loop adds claimed pins, refreshes the unfenced
 * ones, and applies each answer by extending, recording or fencing. Calls that name a pin act only
 * if its sequence number matches the entry, so a late answer for a replaced pin changes nothing.
 * Nothing here locks: the loop keeps its set as a local variable.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/workload_pinning_manager/active_set.hpp>

namespace trelvon::workload_pinning_manager {

namespace {
const log::Logger logger{"trelvon_workload_pinning_manager::maintenance::active_set"};
}

PinningLiveness* ActiveSet::entry_of(const InstanceId& id, PinSeq pin) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.pin != pin) return nullptr;
  return &it->second;
}

void ActiveSet::track_newly_pinned(const TrackedPin& pin, task_kit::TimePoint lapse_deadline,
                                   task_kit::CancellationToken fence) {
  PinningLiveness entry{std::move(fence), lapse_deadline, pin.pin, pin.expires_at};
  // The entry is copied here because it is still needed below when the id is already tracked. In
  // that case the old fence is cancelled before being overwritten, as its token would otherwise be
  // lost and the earlier run left unfenced.
  auto [it, inserted] = entries_.try_emplace(pin.id, entry);
  if (!inserted) {
    it->second.fence.cancel();
    it->second = std::move(entry);
  }
}

std::vector<TrackedPin> ActiveSet::pins_needing_refresh() const {
  std::vector<TrackedPin> out;
  for (const auto& [id, entry] : entries_) {
    if (!entry.fence.is_cancelled()) out.push_back(TrackedPin{id, entry.pin, entry.expires_at});
  }
  return out;
}

void ActiveSet::fence_lost_pinning(const InstanceId& id, PinSeq pin) {
  PinningLiveness* entry = entry_of(id, pin);
  if (entry == nullptr || entry->fence.is_cancelled()) return;
  logger.warn("pinning lost to another node; fencing workload", {{"id", id.debug()}});
  entry->fence.cancel();
}

void ActiveSet::fence_lapsed_pinnings(task_kit::TimePoint now) {
  for (auto& [id, entry] : entries_) {
    // A deadline equal to `now` counts as lapsed.
    if (entry.fence.is_cancelled() || entry.lapse_deadline > now) continue;
    logger.warn("pinning lapsed without a confirmed refresh; fencing workload",
                {{"id", id.debug()}});
    entry.fence.cancel();
  }
}

void ActiveSet::extend(const InstanceId& id, PinSeq pin, UtcMicros expires_at,
                       task_kit::TimePoint lapse_deadline) {
  PinningLiveness* entry = entry_of(id, pin);
  if (entry == nullptr) return;
  entry->expires_at = expires_at;
  // A fenced pin takes the new expiry, which its release must name, but is never revived.
  if (!entry->fence.is_cancelled()) entry->lapse_deadline = lapse_deadline;
}

void ActiveSet::record_expiry(const InstanceId& id, PinSeq pin, UtcMicros expires_at) {
  if (PinningLiveness* entry = entry_of(id, pin)) entry->expires_at = expires_at;
}

ActiveSet::Untracking ActiveSet::fence_and_stop_tracking(const InstanceId& id, PinSeq pin) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {Untracked::not_tracked, {}};
  if (it->second.pin != pin) return {Untracked::stale, {}};
  it->second.fence.cancel();
  // Read before the erase, which destroys the entry.
  const UtcMicros expires_at = it->second.expires_at;
  entries_.erase(it);
  return {Untracked::removed, expires_at};
}

std::vector<TrackedPin> ActiveSet::fence_all_and_into_pins() {
  std::vector<TrackedPin> out;
  out.reserve(entries_.size());
  // Pins fenced earlier are returned too, since they still need a release.
  for (auto& [id, entry] : entries_) {
    entry.fence.cancel();
    out.push_back(TrackedPin{id, entry.pin, entry.expires_at});
  }
  entries_.clear();
  return out;
}

std::optional<task_kit::TimePoint> ActiveSet::earliest_lapse_deadline() const {
  std::optional<task_kit::TimePoint> out;
  for (const auto& [id, entry] : entries_) {
    // A fenced pin's past deadline would otherwise keep the loop's timer due on every pass.
    if (entry.fence.is_cancelled()) continue;
    if (!out || entry.lapse_deadline < *out) out = entry.lapse_deadline;
  }
  return out;
}

}  // namespace trelvon::workload_pinning_manager
