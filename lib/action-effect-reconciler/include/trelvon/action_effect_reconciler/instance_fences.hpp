// The fences of the instances this node drives: the token of each instance's pin, which the
// pinning manager cancels once the pin can no longer be trusted. The hand-offs of an instance's
// calls (its effect handler, its revival) end with its fence, so that a fenced instance hands
// out nothing more.
//
//   auto fences = std::make_shared<InstanceFences>();
//   auto entered = fences->enter(vm_id, handle.fence());   // the drive, for as long as it runs
//   StopOrFence until(stop, fences->fence_of(vm_id));      // a hand-off of the instance
//
// A statement that refused a write for an instance because its pin is no longer this node's
// fences the instance here (`fence`): the drive then ends, and nothing more of it is handed out.
//
// A later `enter` of the same instance (a new pin) replaces the earlier one; dropping an entry
// removes it only while it is the current one. Threads: any; one mutex held for one map
// operation.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvon::action_effect_reconciler {

class InstanceFences : public std::enable_shared_from_this<InstanceFences> {
 public:
  // Registers `fence` as the instance's until the returned entry is dropped.
  [[nodiscard]] std::shared_ptr<void> enter(const ids::InstanceId& vm_id,
                                            task_kit::CancellationToken fence) {
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(mutex_);
      seq = ++next_;
      fences_.insert_or_assign(vm_id, Entry{seq, std::move(fence)});
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), vm_id, seq](void*) {
      std::lock_guard lock(self->mutex_);
      auto it = self->fences_.find(vm_id);
      if (it != self->fences_.end() && it->second.seq == seq) self->fences_.erase(it);
    });
  }

  // The instance's current fence; nothing when no drive of it has entered one.
  [[nodiscard]] std::optional<task_kit::CancellationToken> fence_of(
      const ids::InstanceId& vm_id) const {
    std::lock_guard lock(mutex_);
    auto it = fences_.find(vm_id);
    if (it == fences_.end()) return std::nullopt;
    return it->second.fence;
  }

  // Cancels the instance's current fence, if it has one: the database says its pin is no longer
  // this node's. Returns whether there was one.
  bool fence(const ids::InstanceId& vm_id) const {
    const auto current = fence_of(vm_id);
    if (!current) return false;
    current->cancel();
    return true;
  }

 private:
  struct Entry {
    std::uint64_t seq = 0;
    task_kit::CancellationToken fence;
  };
  mutable std::mutex mutex_;
  std::map<ids::InstanceId, Entry> fences_;
  std::uint64_t next_ = 0;
};

}  // namespace trelvon::action_effect_reconciler
