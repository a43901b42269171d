// ReconcilingFactory: before an instance's VM is revived on this node, its outstanding
// action-call requests are locked, delivered again and tracked for renewal.
//
//   ReconcilingFactory factory{spawning_factory, codec, lock_submit, requester_for, locks_tx,
//                              adoption, ledger, stop};
//   auto spawned = factory.produce(vm_id);      // called by the VM runtimes cache
//
// `produce` submits the instance to the lock batcher, whose batch reads first whether the
// instance's outcome is stored and, if not, its snapshot. A finished instance goes to the inner
// factory's `finished` at once: none of its requests is locked or delivered and its VM never
// steps. For the others the batch locks their unlocked and lapsed rows and returns them with
// this node's own; each returned row that no live dispatch of this node
// has claimed (see delivery_ledger.hpp) is delivered, in order, with correlation = (effect
// number, promise state id), waiting for room while the dispatch queue is full, and tracked
// with the batch's `issued_at` before the first is handed over (so their locks are renewed while
// the hand-offs wait); only then does it call the inner factory with the snapshot
// read (`revive(vm_id, read)`, nothing when none is stored). So a call this node
// recorded but never handed over is delivered by the next revival. Rows held by another owner
// are left alone (DEBUG "requests held by another live owner; leaving them alone", fields
// `vm_id` and `held_elsewhere`) and the instance goes on the adoption list, which takes them
// over once their locks lapse while the VM is here. A revival that fails part-way also lists
// the instance, for its locked but undelivered rows. The hand-offs end with `stop` and with the
// instance's fence (`fences`, when given): a fenced instance locks and delivers nothing more,
// and its revival fails with `Reconcile(Deliver("abandoned: Stopped"))`.
//
// `Inner`: `revive(InstanceId, std::optional<ReviveData>)` and `finished(InstanceId)`, both
// returning `tl::expected<V, E>` with E's `message()`/`debug()`.
// `RequesterFor`: callable with an `InstanceId` returning that instance's requester. The VM
// runtimes cache calls `produce` at most once per instance at a time, from any thread.
#pragma once

#include <trelvon/action_effect_reconciler/adoption.hpp>
#include <trelvon/action_effect_reconciler/delivery.hpp>
#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trelvon::action_effect_reconciler::reconciling_factory {

namespace detail {
inline const log::Logger logger{"trelvon_action_effect_reconciler::reconciling_factory"};
}  // namespace detail

template <typename InnerError>
struct Error {
  std::variant<ReconcileVmError, InnerError> cause;  // Reconcile | Inner

  [[nodiscard]] std::string message() const {
    if (const auto* r = std::get_if<0>(&cause)) {
      return "reconciling the instance's requests failed: " + r->message();
    }
    return "reviving the instance failed: " + std::get<1>(cause).message();
  }
  [[nodiscard]] std::string debug() const {
    if (const auto* r = std::get_if<0>(&cause)) return "Reconcile(" + r->debug() + ")";
    return "Inner(" + std::get<1>(cause).debug() + ")";
  }
  // The requests' locks were not taken (their rows or table held elsewhere, or the lock batch
  // failed): the instance itself is fine and a later claim tries again.
  [[nodiscard]] bool locks_not_taken() const {
    const auto* r = std::get_if<0>(&cause);
    return r != nullptr && r->kind == ReconcileVmError::Kind::Lock &&
           r->detail == lock_batcher::debug(lock_batcher::LockError::NotTaken);
  }
  // Why the stored snapshot cannot be read by this build where another may (the inner error's
  // `unreadable_snapshot`, where it has one).
  [[nodiscard]] std::optional<std::string> unreadable_snapshot() const {
    if (const auto* r = std::get_if<0>(&cause); r && r->kind == ReconcileVmError::Kind::Snapshot) {
      return r->detail;
    }
    if constexpr (requires(const InnerError& e) {
                    { e.unreadable_snapshot() } -> std::same_as<std::optional<std::string>>;
                  }) {
      if (const auto* inner = std::get_if<1>(&cause)) return inner->unreadable_snapshot();
    }
    return std::nullopt;
  }
};

template <typename Inner, typename RequesterFor>
class ReconcilingFactory {
  using InnerResult = decltype(std::declval<Inner&>().finished(std::declval<InstanceId>()));

 public:
  using Value = typename InnerResult::value_type;
  using FactoryError = Error<typename InnerResult::error_type>;

  ReconcilingFactory(Inner inner, const vm_codec_msgpack::MsgPackCodec& codec,
                     lock_batcher::Submit lock, RequesterFor requester_for,
                     task_kit::Sender<HeldLock> locks, std::shared_ptr<AdoptionList> adoption,
                     std::shared_ptr<DeliveryLedger> ledger, task_kit::CancellationToken stop,
                     std::shared_ptr<const InstanceFences> fences = nullptr)
      : inner_(std::move(inner)),
        codec_(&codec),
        lock_(std::move(lock)),
        requester_for_(std::move(requester_for)),
        locks_(std::move(locks)),
        adoption_(std::move(adoption)),
        ledger_(std::move(ledger)),
        stop_(std::move(stop)),
        fences_(std::move(fences)) {}

  [[nodiscard]] tl::expected<Value, FactoryError> produce(const InstanceId& vm_id) {
    const auto fence = fences_ ? fences_->fence_of(vm_id) : std::nullopt;
    const auto fenced = [&] { return fence && fence->is_cancelled(); };
    const auto abandoned = [] {
      return tl::unexpected(FactoryError{ReconcileVmError{
          ReconcileVmError::Kind::Deliver, "abandoned: " + abandoned_debug(Abandoned::stopped)}});
    };
    if (fenced()) return abandoned();
    auto reply = lock_(vm_id);
    if (!reply) {
      return tl::unexpected(FactoryError{
          ReconcileVmError{ReconcileVmError::Kind::Lock, lock_batcher::debug(reply.error())}});
    }
    if (reply->revival.finished) {
      auto value = inner_.finished(vm_id);
      if (!value) return tl::unexpected(FactoryError{std::move(value.error())});
      return std::move(*value);
    }
    const auto& outcome = reply->outcome;
    // The database says the instance's pin is no longer this node's: nothing was locked, and
    // nothing of the instance is revived or handed out here.
    if (outcome.refused) {
      if (fences_) fences_->fence(vm_id);
      return abandoned();
    }
    // A snapshot this build cannot read: nothing is delivered, and the locks taken lapse for
    // the node that revives the instance.
    if (reply->revival.unreadable) {
      return tl::unexpected(FactoryError{
          ReconcileVmError{ReconcileVmError::Kind::Snapshot, *reply->revival.unreadable}});
    }
    if (!outcome.held_elsewhere.empty()) {
      detail::logger.debug("requests held by another live owner; leaving them alone",
                           {{"vm_id", vm_id.to_string()},
                            {"held_elsewhere", std::to_string(outcome.held_elsewhere.size())}});
      adoption_->add(vm_id);
    }
    if (fenced()) {
      adoption_->add(vm_id);
      return abandoned();
    }
    const StopOrFence until(stop_, fence);
    auto requester = requester_for_(vm_id);
    const Track track = [&](HeldLock lock) {
      issuance::track_for_renewal(locks_, std::move(lock));
    };
    auto delivered = deliver_locked(vm_id, outcome.locked, reply->issued_at, *codec_, requester,
                                    *ledger_, track, until.token(), WaitForRoom::yes, fence);
    if (!delivered) {
      adoption_->add(vm_id);
      return tl::unexpected(FactoryError{std::move(delivered.error())});
    }
    auto value = inner_.revive(vm_id, std::move(reply->revival.data));
    if (!value) return tl::unexpected(FactoryError{std::move(value.error())});
    return std::move(*value);
  }

 private:
  Inner inner_;
  const vm_codec_msgpack::MsgPackCodec* codec_;
  lock_batcher::Submit lock_;
  RequesterFor requester_for_;
  task_kit::Sender<HeldLock> locks_;
  std::shared_ptr<AdoptionList> adoption_;
  std::shared_ptr<DeliveryLedger> ledger_;
  task_kit::CancellationToken stop_;
  std::shared_ptr<const InstanceFences> fences_;
};

}  // namespace trelvon::action_effect_reconciler::reconciling_factory
