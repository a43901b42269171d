// The instances whose requests could not all be taken over: some were held by another owner
// that may just have died, or a recorded call of this node could not be handed to the worker
// pool. The adoption round (adoption.hpp) tries them again on every lock heartbeat.
//
//   auto adoption = std::make_shared<AdoptionList>();
//   adoption->add(vm_id);
//
// Each entry carries the instant it was last listed; a round removes an entry only when it was
// not listed again after the round read it. Threads: any; the mutex is held for one map
// operation.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/task_kit/time.hpp>

#include <map>
#include <mutex>

namespace trelvon::action_effect_reconciler {

class AdoptionList {
 public:
  explicit AdoptionList(const task_kit::Clock& clock = task_kit::system_clock()) : clock_(&clock) {}

  void add(const ids::InstanceId& vm_id);
  // The listed instances and the instant each was last listed.
  [[nodiscard]] std::map<ids::InstanceId, task_kit::TimePoint> entries() const;
  // Removes the entry unless it was listed again after `listed_at`.
  void remove(const ids::InstanceId& vm_id, task_kit::TimePoint listed_at);
  [[nodiscard]] bool contains(const ids::InstanceId& vm_id) const;
  [[nodiscard]] const task_kit::Clock& clock() const { return *clock_; }

 private:
  mutable std::mutex mutex_;
  std::map<ids::InstanceId, task_kit::TimePoint> entries_;
  const task_kit::Clock* clock_;
};

}  // namespace trelvon::action_effect_reconciler
