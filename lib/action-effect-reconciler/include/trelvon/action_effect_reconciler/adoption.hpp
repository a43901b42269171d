// Adoption of stranded requests: an instance whose requests a revival could not all take over
// (some still locked by another node that may just have died, or its own rows left undelivered)
// is listed here, and on every lock heartbeat its requests are submitted to the lock statement
// again while its VM is in this node's memory; what the statement now returns is delivered and
// tracked. The lock statement takes only unlocked or lapsed rows, so no live lock is stolen.
//
//   auto adoption = std::make_shared<AdoptionList>(ttl, heartbeat);
//   adoption->add(vm_id, AdoptionList::Why::held_elsewhere);
//   Adopter adopter{adoption, lock_batcher::Flush{backend, node_id, ttl}, is_cached,
//                   requester_for, codec, stop};
//   settings.on_heartbeat = [&] { return adopter.pass(); };   // on the renewal loop's thread
//
// One round locks the requests of every listed instance whose VM is here in one statement.
// An entry ends when the lock statement reports nothing held elsewhere and its own rows have had
// time to lapse (time-to-live plus two heartbeats after it was listed for them), or when its VM
// is no longer in memory once that time is over. `AdoptionList` may be used from any thread;
// `Adopter::pass` runs on one thread.
#pragma once

#include <trelvon/action_effect_reconciler/delivery.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/log/log.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace trelvon::action_effect_reconciler {

class AdoptionList {
 public:
  enum class Why : std::uint8_t {
    held_elsewhere,  // rows locked by another owner when the revival ran
    own_rows,        // rows this node locked or recorded but did not deliver
  };
  AdoptionList(std::chrono::milliseconds ttl, std::chrono::milliseconds heartbeat,
               const task_kit::Clock& clock = task_kit::system_clock())
      : ttl_(ttl), heartbeat_(heartbeat), clock_(&clock) {}

  void add(const InstanceId& vm_id, Why why);
  // The listed instances and the instant before which each stays listed.
  [[nodiscard]] std::map<InstanceId, task_kit::TimePoint> entries() const;
  void remove(const InstanceId& vm_id, task_kit::TimePoint listed_until);
  void extend(const InstanceId& vm_id);
  [[nodiscard]] bool contains(const InstanceId& vm_id) const;
  [[nodiscard]] const task_kit::Clock& clock() const { return *clock_; }

 private:
  mutable std::mutex mutex_;
  std::map<InstanceId, task_kit::TimePoint> entries_;
  std::chrono::milliseconds ttl_;
  std::chrono::milliseconds heartbeat_;
  const task_kit::Clock* clock_;
};

namespace detail {
inline const log::Logger adoption_logger{"trelvon_action_effect_reconciler::adoption"};
}  // namespace detail

// `RequesterFor`: callable with an `InstanceId`, returning the instance's requester.
template <typename RequesterFor>
class Adopter {
 public:
  // Locks the requests of several instances at once: one reply per instance, in order.
  using LockMany = std::function<std::vector<lock_batcher::Reply>(std::span<const InstanceId>)>;

  Adopter(std::shared_ptr<AdoptionList> list, LockMany lock,
          std::function<bool(const InstanceId&)> is_cached, RequesterFor requester_for,
          const vm_codec_msgpack::MsgPackCodec& codec, task_kit::CancellationToken stop)
      : list_(std::move(list)),
        lock_(std::move(lock)),
        is_cached_(std::move(is_cached)),
        requester_for_(std::move(requester_for)),
        codec_(&codec),
        stop_(std::move(stop)) {}

  // One adoption round; returns the locks delivered, to be tracked for renewal.
  std::vector<HeldLock> pass() {
    std::vector<HeldLock> taken;
    const Track track = [&](HeldLock lock) { taken.push_back(std::move(lock)); };
    std::vector<InstanceId> here;
    std::vector<task_kit::TimePoint> listed_until;
    const auto now = list_->clock().now();
    for (const auto& [vm_id, until] : list_->entries()) {
      if (is_cached_(vm_id)) {
        here.push_back(vm_id);
        listed_until.push_back(until);
      } else if (now >= until) {
        list_->remove(vm_id, until);
      }
    }
    if (here.empty()) return taken;
    auto replies = lock_(here);
    for (std::size_t i = 0; i < here.size() && i < replies.size(); ++i) {
      const InstanceId& vm_id = here[i];
      if (!replies[i]) continue;
      const auto& outcome = replies[i]->outcome;
      if (!outcome.locked.empty()) {
        detail::adoption_logger.info(
            "adopting stranded requests",
            {{"vm_id", vm_id.to_string()}, {"requests", std::to_string(outcome.locked.size())}});
      }
      auto requester = requester_for_(vm_id);
      auto delivered = deliver_locked(vm_id, outcome.locked, replies[i]->issued_at, *codec_,
                                      requester, track, stop_);
      if (!delivered) {
        detail::adoption_logger.warn(
            "adopting requests failed; retrying later",
            {{"vm_id", vm_id.to_string()}, {"error", delivered.error().debug()}});
        list_->extend(vm_id);
        continue;
      }
      if (outcome.held_elsewhere.empty() && now >= listed_until[i]) {
        list_->remove(vm_id, listed_until[i]);
      }
    }
    return taken;
  }

 private:
  std::shared_ptr<AdoptionList> list_;
  LockMany lock_;
  std::function<bool(const InstanceId&)> is_cached_;
  RequesterFor requester_for_;
  const vm_codec_msgpack::MsgPackCodec* codec_;
  task_kit::CancellationToken stop_;
};

}  // namespace trelvon::action_effect_reconciler
