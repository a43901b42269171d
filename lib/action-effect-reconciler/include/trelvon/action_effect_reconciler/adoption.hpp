// Adoption of stranded requests: an instance whose requests could not all be taken over (some
// still locked by another node that may just have died, or a call of its own that could not be
// handed to the worker pool) is on the adoption list, and on every lock heartbeat its requests
// are submitted to the lock statement again while its VM is in this node's memory; what the
// statement now returns and no live dispatch has claimed is delivered and tracked. The lock
// statement takes unlocked or lapsed rows and this node's own, so no other node's live lock is
// stolen.
//
//   auto adoption = std::make_shared<AdoptionList>();
//   adoption->add(vm_id);
//   Adopter adopter{adoption, lock_batcher::Flush{backend, node_id, ttl,
//   lock_batcher::Read::locks},
//                   is_cached, requester_for, codec, ledger, stop};
//   settings.on_heartbeat = [&] { return adopter.pass(); };   // on the renewal loop's thread
//
// One round locks the requests of every listed instance whose VM is here in one statement.
// An entry ends when everything the statement returned was delivered and nothing is held
// elsewhere any more, or when its VM is no longer in memory. A round never waits for room in the
// dispatch queue: a row the full queue refuses stays listed, and its lock lapses unless a later
// round delivers it. Once `stop` is cancelled no round runs; hand-offs a round began that the
// stop refuses (the dispatch queue closed) stay listed and are counted in one INFO line
// "adoption ended by the stop; instances left listed" (`instances`), not one WARN each.
// `Adopter::pass` runs on one thread.
#pragma once

#include <trelvon/action_effect_reconciler/adoption_list.hpp>
#include <trelvon/action_effect_reconciler/delivery.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/log/log.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace trelvon::action_effect_reconciler {

namespace detail {
inline const log::Logger adoption_logger{"trelvon_action_effect_reconciler::adoption"};
// A hand-off the dispatch queue refused because it is closed: the node is stopping.
inline bool closed_queue(const ReconcileVmError& error) {
  return error.kind == ReconcileVmError::Kind::Deliver &&
         error.detail.find("dispatch queue is closed") != std::string::npos;
}
}  // namespace detail

// `RequesterFor`: callable with an `InstanceId`, returning the instance's requester.
template <typename RequesterFor>
class Adopter {
 public:
  // Locks the requests of several instances at once: one reply per instance, in order.
  using LockMany = std::function<std::vector<lock_batcher::Reply>(std::span<const InstanceId>)>;

  Adopter(std::shared_ptr<AdoptionList> list, LockMany lock,
          std::function<bool(const InstanceId&)> is_cached, RequesterFor requester_for,
          const vm_codec_msgpack::MsgPackCodec& codec, std::shared_ptr<DeliveryLedger> ledger,
          task_kit::CancellationToken stop)
      : list_(std::move(list)),
        lock_(std::move(lock)),
        is_cached_(std::move(is_cached)),
        requester_for_(std::move(requester_for)),
        codec_(&codec),
        ledger_(std::move(ledger)),
        stop_(std::move(stop)) {}

  // One adoption round; returns the locks delivered, to be tracked for renewal.
  std::vector<HeldLock> pass() {
    std::vector<HeldLock> taken;
    // Nothing is handed out once the node stops (or can no longer vouch for its locks): the
    // listed instances are left for their next owner.
    if (stop_.is_cancelled()) return taken;
    const Track track = [&](HeldLock lock) { taken.push_back(std::move(lock)); };
    std::vector<InstanceId> here;
    std::vector<task_kit::TimePoint> listed_at;
    for (const auto& [vm_id, at] : list_->entries()) {
      if (is_cached_(vm_id)) {
        here.push_back(vm_id);
        listed_at.push_back(at);
      } else {
        list_->remove(vm_id, at);
      }
    }
    if (here.empty()) return taken;
    auto replies = lock_(here);
    // Instances whose hand-off the stop refused in this round: an ordinary end, said once.
    std::size_t refused_by_stop = 0;
    for (std::size_t i = 0; i < here.size() && i < replies.size(); ++i) {
      const InstanceId& vm_id = here[i];
      if (!replies[i]) continue;
      const auto& outcome = replies[i]->outcome;
      // Its pin is no longer this node's (the lock batch fenced it): nothing to adopt here.
      if (outcome.refused) {
        list_->remove(vm_id, listed_at[i]);
        continue;
      }
      if (!outcome.locked.empty()) {
        detail::adoption_logger.info(
            "adopting stranded requests",
            {{"vm_id", vm_id.to_string()}, {"requests", std::to_string(outcome.locked.size())}});
      }
      auto requester = requester_for_(vm_id);
      // The round runs on the renewal loop's thread: it never waits for room in the dispatch
      // queue (a full queue leaves the instance listed for the next round).
      auto delivered = deliver_locked(vm_id, outcome.locked, replies[i]->issued_at, *codec_,
                                      requester, *ledger_, track, stop_, WaitForRoom::no);
      if (!delivered) {
        list_->add(vm_id);
        if (stop_.is_cancelled() || detail::closed_queue(delivered.error())) {
          ++refused_by_stop;
          continue;
        }
        detail::adoption_logger.warn(
            "adopting requests failed; retrying later",
            {{"vm_id", vm_id.to_string()}, {"error", delivered.error().debug()}});
        continue;
      }
      if (outcome.held_elsewhere.empty()) list_->remove(vm_id, listed_at[i]);
    }
    if (refused_by_stop > 0) {
      detail::adoption_logger.info("adoption ended by the stop; instances left listed",
                                   {{"instances", refused_by_stop}});
    }
    return taken;
  }

 private:
  std::shared_ptr<AdoptionList> list_;
  LockMany lock_;
  std::function<bool(const InstanceId&)> is_cached_;
  RequesterFor requester_for_;
  const vm_codec_msgpack::MsgPackCodec* codec_;
  std::shared_ptr<DeliveryLedger> ledger_;
  task_kit::CancellationToken stop_;
};

}  // namespace trelvon::action_effect_reconciler
