// ActiveSet: the pins one node holds, live or fenced, until their drives hand them back. Owned
// by the pinning manager's maintenance loop alone (one thread; no locks).
//
//   ActiveSet set;
//   set.track_newly_pinned({id, pin, expires_at}, lapse_deadline, fence);
//   for (auto& p : set.pins_needing_refresh()) ...          // the live pins
//   set.extend(p, new_expires_at, lapse_deadline);          // a confirmed refresh
//   set.fence_lapsed_pinnings(clock.now());
//   auto gone = set.fence_and_stop_tracking(id, pin);        // a drive handed the pin back
//
// A pin is live while its fence token is not cancelled. Fencing cancels the token (the drive
// stops its VM) and keeps the entry, so the pin stays counted until it is handed back. Every
// entry keeps the expiry the database last committed for its pin: that expiry names the pin in
// the release or park that ends it. Entries are matched by id and pin sequence number, so
// nothing done for a replaced pin reaches the pin that replaced it.
// Log target `trelvon_workload_pinning_manager::maintenance::active_set`.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelvon::workload_pinning_manager {

using UtcMicros = backend_postgres::UtcMicros;

// One pin as the maintenance loop knows it: the instance, the pin's sequence number in this
// manager and the expiry the database last committed for it.
struct TrackedPin {
  InstanceId id;
  PinSeq pin = 0;
  UtcMicros expires_at;
  friend bool operator==(const TrackedPin&, const TrackedPin&) = default;
};

struct PinningLiveness {
  task_kit::CancellationToken fence;
  task_kit::TimePoint lapse_deadline;
  PinSeq pin = 0;
  UtcMicros expires_at;
};

class ActiveSet {
 public:
  // What handing a pin back found.
  enum class Untracked : std::uint8_t {
    removed,      // the pin was tracked; its entry is gone and its fence cancelled
    not_tracked,  // no entry for the id
    stale,        // the id is tracked under a newer pin: nothing changed
  };
  struct Untracking {
    Untracked result = Untracked::not_tracked;
    // The removed pin's last committed expiry (`removed` only).
    UtcMicros expires_at;
  };

  // Inserts the pin. An entry already present for the id belongs to a pin that lapsed and was
  // claimed again: it is replaced and its fence cancelled, since that pin is no longer held.
  void track_newly_pinned(const TrackedPin& pin, task_kit::TimePoint lapse_deadline,
                          task_kit::CancellationToken fence);
  // The live entries, in no particular order.
  [[nodiscard]] std::vector<TrackedPin> pins_needing_refresh() const;
  // The refresh no longer found the pin: fences it (WARN once) and keeps the entry.
  void fence_lost_pinning(const InstanceId& id, PinSeq pin);
  // Fences every live entry whose deadline is not later than `now` (WARN each); keeps them.
  void fence_lapsed_pinnings(task_kit::TimePoint now);
  // A confirmed refresh of pin `pin` of `id`: records the expiry it committed (fenced or not)
  // and, while the entry is live, moves its deadline.
  void extend(const InstanceId& id, PinSeq pin, UtcMicros expires_at,
              task_kit::TimePoint lapse_deadline);
  // Records the expiry a refresh committed for pin `pin` of `id` without moving its deadline.
  void record_expiry(const InstanceId& id, PinSeq pin, UtcMicros expires_at);
  // Removes the entry of pin `pin` of `id` and cancels its fence.
  Untracking fence_and_stop_tracking(const InstanceId& id, PinSeq pin);
  // Cancels every fence and returns every pin, emptying the set.
  [[nodiscard]] std::vector<TrackedPin> fence_all_and_into_pins();
  // The smallest deadline among the live entries.
  [[nodiscard]] std::optional<task_kit::TimePoint> earliest_lapse_deadline() const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const PinningLiveness* find(const InstanceId& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  PinningLiveness* entry_of(const InstanceId& id, PinSeq pin);

  std::unordered_map<InstanceId, PinningLiveness> entries_;
};

}  // namespace trelvon::workload_pinning_manager
