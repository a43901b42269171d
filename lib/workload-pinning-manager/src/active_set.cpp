#include <trelvon/log/log.hpp>
#include <trelvon/workload_pinning_manager/active_set.hpp>

namespace trelvon::workload_pinning_manager {

namespace {
const log::Logger logger{"trelvon_workload_pinning_manager::maintenance::active_set"};
}

void ActiveSet::track_newly_pinned(const InstanceId& id, PinSeq pin,
                                   task_kit::TimePoint lapse_deadline,
                                   task_kit::CancellationToken fence) {
  auto [it, inserted] = entries_.try_emplace(id, PinningLiveness{fence, lapse_deadline, pin});
  if (!inserted) {
    it->second.fence.cancel();
    it->second = PinningLiveness{std::move(fence), lapse_deadline, pin};
  }
}

std::vector<InstanceId> ActiveSet::ids_needing_refresh() const {
  std::vector<InstanceId> out;
  for (const auto& [id, entry] : entries_) {
    if (!entry.fence.is_cancelled()) out.push_back(id);
  }
  return out;
}

void ActiveSet::fence_lost_pinning(const InstanceId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.fence.is_cancelled()) return;
  logger.warn("pinning lost to another node; fencing workload", {{"id", id.debug()}});
  it->second.fence.cancel();
}

void ActiveSet::fence_lapsed_pinnings(task_kit::TimePoint now) {
  for (auto& [id, entry] : entries_) {
    if (entry.fence.is_cancelled() || entry.lapse_deadline > now) continue;
    logger.warn("pinning lapsed without a confirmed refresh; fencing workload",
                {{"id", id.debug()}});
    entry.fence.cancel();
  }
}

void ActiveSet::extend(const InstanceId& id, task_kit::TimePoint lapse_deadline) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.fence.is_cancelled()) return;
  it->second.lapse_deadline = lapse_deadline;
}

ActiveSet::Untracked ActiveSet::fence_and_stop_tracking(const InstanceId& id, PinSeq pin) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return Untracked::not_tracked;
  if (it->second.pin != pin) return Untracked::stale;
  it->second.fence.cancel();
  entries_.erase(it);
  return Untracked::removed;
}

std::vector<std::pair<InstanceId, PinSeq>> ActiveSet::fence_all_and_into_ids() {
  std::vector<std::pair<InstanceId, PinSeq>> out;
  out.reserve(entries_.size());
  for (auto& [id, entry] : entries_) {
    entry.fence.cancel();
    out.emplace_back(id, entry.pin);
  }
  entries_.clear();
  return out;
}

std::optional<task_kit::TimePoint> ActiveSet::earliest_lapse_deadline() const {
  std::optional<task_kit::TimePoint> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.fence.is_cancelled()) continue;
    if (!out || entry.lapse_deadline < *out) out = entry.lapse_deadline;
  }
  return out;
}

}  // namespace trelvon::workload_pinning_manager
