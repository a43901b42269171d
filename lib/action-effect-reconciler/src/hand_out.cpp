#include <trelvon/action_effect_reconciler/hand_out.hpp>
#include <trelvon/log/log.hpp>

#include <chrono>
#include <cstdint>

namespace trelvon::action_effect_reconciler {
namespace {
const log::Logger hand_out_logger{"trelvon_action_effect_reconciler::hand_out"};
}  // namespace

std::string HandOutCheck::debug(Refusal r) {
  switch (r) {
    case Refusal::not_delivered:
      return "NotDelivered";
    case Refusal::lapsed:
      return "LockLapsed";
    case Refusal::fenced:
      break;
  }
  return "InstanceFenced";
}

std::optional<HandOutCheck::Refusal> HandOutCheck::refusal(
    const backend_postgres::ActionCallRequestKey& key) const {
  const auto deadline = ledger_->held_until(key);
  if (!deadline) return Refusal::not_delivered;
  if (ledger_->fenced(key)) return Refusal::fenced;
  if (fences_) {
    if (auto fence = fences_->fence_of(key.vm_id); fence && fence->is_cancelled()) {
      return Refusal::fenced;
    }
  }
  if (*deadline <= clock_->now()) return Refusal::lapsed;
  return std::nullopt;
}

bool HandOutCheck::may_hand_out(const backend_postgres::ActionCallRequestKey& key) {
  const auto why = refusal(key);
  if (!why) return true;
  give_up(key, *why);
  return false;
}

void HandOutCheck::dropped(const backend_postgres::ActionCallRequestKey& key) {
  ledger_->release(key);
}

std::optional<task_kit::TimePoint> HandOutCheck::begin_by(
    const backend_postgres::ActionCallRequestKey& key) const {
  // `refusal`, with one look at the ledger's deadline: this is asked for every call sent.
  const auto deadline = ledger_->held_until(key);
  if (!deadline || ledger_->fenced(key)) return std::nullopt;
  if (fences_) {
    if (auto fence = fences_->fence_of(key.vm_id); fence && fence->is_cancelled()) {
      return std::nullopt;
    }
  }
  const task_kit::TimePoint now = clock_->now();
  const task_kit::Duration margin = ledger_->ttl() / 10;
  if (*deadline <= now || *deadline - now <= margin) return std::nullopt;
  return *deadline - margin;
}

void HandOutCheck::withheld(const backend_postgres::ActionCallRequestKey& key) {
  if (!ledger_->contains(key)) return;
  const log::Fields fields{{"vm_id", key.vm_id.to_string()},
                           {"promise_state_id", std::to_string(key.promise_state_id)}};
  if (refusal(key)) {
    hand_out_logger.warn("call withheld by its worker: its request lock had lapsed", fields);
  } else {
    // The node held the lock (and renewed it) all along: what passed was the worker's own limit,
    // which it could not have moved on without reaching the node (it was stopped, or its stream
    // stalled).
    hand_out_logger.warn("call withheld by its worker: the worker could not ask its node in time",
                         fields);
  }
  ledger_->release(key);
  if (adoption_) adoption_->add(key.vm_id);
}

void HandOutCheck::give_up(const backend_postgres::ActionCallRequestKey& key, Refusal why) {
  if (why == Refusal::not_delivered) {
    hand_out_logger.debug("call not handed out: no longer delivered",
                          {{"vm_id", key.vm_id.to_string()},
                           {"promise_state_id", std::to_string(key.promise_state_id)}});
    return;
  }
  const log::Fields fields{{"vm_id", key.vm_id.to_string()},
                           {"promise_state_id", std::to_string(key.promise_state_id)},
                           {"reason", why == Refusal::lapsed ? "lock lapsed" : "instance fenced"}};
  // An instance's fence ends its calls whenever its drive ends: mostly the instance itself
  // ended (its outcome is stored, or it failed) with calls still queued, which is nothing to
  // look at; a lost pin is logged where it is found. A lapsed lock on a driven instance is.
  if (why == Refusal::fenced) {
    hand_out_logger.debug("call not handed out: its request lock is no longer known held", fields);
  } else {
    hand_out_logger.warn("call not handed out: its request lock is no longer known held", fields);
  }
  ledger_->release(key);
  // Still driven here: the adoption rounds lock the row again and deliver it, with a deadline
  // of its own, once it is free.
  if (why == Refusal::lapsed && adoption_) adoption_->add(key.vm_id);
}

}  // namespace trelvon::action_effect_reconciler
