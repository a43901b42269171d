/*
 * Keeps a bounded, mutex-guarded list of instances to avoid, each until its own deadline; expired
 * ones are dropped when the list is read.
 */
#include <trelvon/workload_pinning_manager/avoided.hpp>

#include <algorithm>

namespace trelvon::workload_pinning_manager {

void AvoidedInstances::avoid(const ids::InstanceId& id, Clock::duration period) {
  const auto until = Clock::now() + period;
  const std::lock_guard lock(mutex_);
  until_[id] = until;
  // Each call adds at most one entry, so one erase restores the bound. The entry ending soonest
  // goes, which may be the new one.
  if (until_.size() > capacity) {
    until_.erase(std::min_element(until_.begin(), until_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
}

std::vector<ids::InstanceId> AvoidedInstances::current() {
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  std::erase_if(until_, [now](const auto& e) { return e.second <= now; });
  std::vector<ids::InstanceId> out;
  out.reserve(until_.size());
  for (const auto& e : until_) out.push_back(e.first);
  return out;
}

}  // namespace trelvon::workload_pinning_manager
