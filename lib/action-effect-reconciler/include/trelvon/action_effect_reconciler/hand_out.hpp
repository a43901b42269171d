// The check made at the moment the worker pool hands a recorded call to a worker: the call may
// begin only while this node still holds its request lock, as far as it knows it then (the
// lock's local deadline in the delivery ledger has not passed) and its instance is not fenced
// (the fence the ledger keeps with the key, which outlives the instance's drive, or the
// instance's current one).
// Checking when the call was queued is not enough: a call may wait in the pool's queue longer
// than its lock lives (a full pool, a renewal that skipped its row, a node frozen and resumed).
//
//   HandOutCheck check{ledger, fences, adoption};
//   if (!check.may_hand_out(key)) { /* drop the dispatch; nothing runs, nothing is reported */ }
//   check.dropped(key);   // a dispatch dropped without a check (the hand-outs stopped)
//
// A call refused here is dropped: its key is released from the ledger (lock renewal lets its
// lock lapse), and its row is left for adoption: by another node once the lock has lapsed, or
// by this node's adoption rounds when the instance is still driven here and not fenced (it is
// listed for adoption; the round locks the row again and delivers it with a fresh deadline).
// Each refusal of a held call is logged "call not handed out: its request lock is no longer known
// held" (fields `vm_id`, `promise_state_id`, `reason`: "lock lapsed" or "instance fenced"), at
// WARN for a lapsed lock and at DEBUG for a fenced instance (its drive ended: mostly the instance
// itself ended with calls still queued; a lost pin is logged where it is found); a call whose key
// is no longer claimed (its row is gone: its completion was recorded) is dropped at DEBUG.
//
// A call handed out carries the instant from which its worker must not begin it (`begin_by`):
// its lock's local deadline less a tenth of the locks' time-to-live (the margin), so that a
// dispatch that waited past the checks (in the node's buffers through a freeze, or in the
// worker's) does not begin once the lock may be another node's. It is asked again whenever the
// worker asks while the call waits there, so the instant follows the lock's renewals. A dispatch
// its worker answers withheld (`withheld`) is given up like a refused one: its key is released
// and its instance listed for adoption (WARN "call withheld by its worker: its request lock had
// lapsed" when the lock is no longer known held, and "call withheld by its worker: the worker
// could not ask its node in time" when it still is: the worker's own limit passed while it could
// not reach the node for a later one).
//
// Threads: any; the ledger, the fences and the adoption list take their own locks.
#pragma once

#include <trelvon/action_effect_reconciler/adoption_list.hpp>
#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/task_kit/time.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trelvon::action_effect_reconciler {

class HandOutCheck {
 public:
  enum class Refusal : std::uint8_t {
    not_delivered,  // no dispatch claims the key any more (its row is gone, or it was given up)
    lapsed,         // its lock's local deadline passed without a confirmed renewal
    fenced,         // its instance's pin is fenced
  };
  // "NotDelivered" | "LockLapsed" | "InstanceFenced"
  [[nodiscard]] static std::string debug(Refusal r);

  // `fences` and `adoption` may be null (no fence is looked at, nothing is listed).
  HandOutCheck(std::shared_ptr<DeliveryLedger> ledger, std::shared_ptr<const InstanceFences> fences,
               std::shared_ptr<AdoptionList> adoption,
               const task_kit::Clock& clock = task_kit::system_clock())
      : ledger_(std::move(ledger)),
        fences_(std::move(fences)),
        adoption_(std::move(adoption)),
        clock_(&clock) {}

  // Why the call of `key` must not begin now; nothing when it may. Changes nothing.
  [[nodiscard]] std::optional<Refusal> refusal(
      const backend_postgres::ActionCallRequestKey& key) const;

  // True when the call of `key` may begin now; otherwise its dispatch is to be dropped, and
  // its key has been given up as described above.
  [[nodiscard]] bool may_hand_out(const backend_postgres::ActionCallRequestKey& key);

  // The dispatch of `key` was dropped without being offered to a worker (the hand-outs
  // stopped): its key is released, so that its lock lapses and the row is adopted elsewhere.
  void dropped(const backend_postgres::ActionCallRequestKey& key);

  // The instant (on the clock given) from which the call of `key` must not begin (see the
  // banner); nothing when it must not begin now (refused as `refusal` says, or within the
  // margin of its deadline). Changes nothing.
  [[nodiscard]] std::optional<task_kit::TimePoint> begin_by(
      const backend_postgres::ActionCallRequestKey& key) const;

  // The worker answered the dispatch of `key` withheld (its limit had passed): when the
  // key is still claimed (a renewal may have kept it), it is given up and its instance listed
  // for adoption.
  void withheld(const backend_postgres::ActionCallRequestKey& key);

 private:
  void give_up(const backend_postgres::ActionCallRequestKey& key, Refusal why);

  std::shared_ptr<DeliveryLedger> ledger_;
  std::shared_ptr<const InstanceFences> fences_;
  std::shared_ptr<AdoptionList> adoption_;
  const task_kit::Clock* clock_;
};

}  // namespace trelvon::action_effect_reconciler
