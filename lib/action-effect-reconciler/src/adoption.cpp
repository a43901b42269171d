/*
 * Keeps the instances that wait for an adoption round, each with the latest time it was listed,
 * behind one mutex, and words the errors of such a round. A reader works on a copy from `entries`
 * without holding the mutex, then passes the time it saw to `remove`, so an instance listed again
 * in between stays.
 */
#include <trelvon/action_effect_reconciler/adoption.hpp>

#include <algorithm>

namespace trelvon::action_effect_reconciler {

std::string ReconcileVmError::message() const {
  switch (kind) {
    case Kind::Lock:
      return "taking the requests' locks failed: " + detail;
    case Kind::Decode:
      return "decoding a stored request failed: " + detail;
    case Kind::Snapshot:
      return detail;
    case Kind::Deliver:
      break;
  }
  return "delivering a request failed: " + detail;
}

std::string ReconcileVmError::debug() const {
  switch (kind) {
    case Kind::Lock:
      return "Lock(" + detail + ")";
    case Kind::Decode:
      return "Decode(\"" + detail + "\")";
    case Kind::Snapshot:
      return "Snapshot(\"" + detail + "\")";
    case Kind::Deliver:
      break;
  }
  return "Deliver(\"" + detail + "\")";
}

std::string abandoned_debug(Abandoned a) {
  return a == Abandoned::stopped ? "Stopped" : "NotHeld";
}

void AdoptionList::add(const InstanceId& vm_id) {
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(vm_id, now);
  // The clock is read before the mutex is taken, so two callers can arrive here out of order. With
  // 10 stored and 7 arriving, 10 stays; storing 7 would let `remove(vm_id, 8)` erase the listing
  // made at 10.
  if (!inserted) it->second = std::max(it->second, now);
}

std::map<InstanceId, task_kit::TimePoint> AdoptionList::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void AdoptionList::remove(const InstanceId& vm_id, task_kit::TimePoint listed_at) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(vm_id);
  // Listed again meanwhile: keep it for the next round.
  if (it != entries_.end() && it->second <= listed_at) entries_.erase(it);
}

bool AdoptionList::contains(const InstanceId& vm_id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(vm_id) != 0;
}

}  // namespace trelvon::action_effect_reconciler
