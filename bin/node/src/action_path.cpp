/*
 * Connects one instance's effects, request records, locks and settlement waits to the components
 * the node shares, mostly by translating values and errors between their types. Effects are noted
 * on their way to the inner handler, and calls recorded as new are noted again when their lock is
 * handed over for renewal. The settlement wait reads those shared notes to sort the waiting
 * promises into action calls, sleeps and unknown ones. From that it either waits for settlements
 * or reports the instance dormant until its earliest wake. The notes carry no lock of their own,
 * so noting and waiting must take turns on one thread.
 */
#include "action_path.hpp"

#include <trelvon/proto/messages.pb.h>

#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/vm_interpreter_extcallset/interpreter.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

namespace trelvon::node {

std::optional<backend_postgres::ActionCallRequestKey> request_key_of(
    const worker_remote_pool::Dispatch& dispatch) {
  const std::string& bytes = dispatch.metadata();
  // The span only borrows the dispatch's bytes and views them as unsigned, so nothing is copied
  // before decoding.
  action_runtime_metadata_codec::ByteCursor cursor{std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  auto metadata = action_runtime_worker_pool::Metadata::decode(cursor);
  if (!metadata) return std::nullopt;
  return backend_postgres::ActionCallRequestKey{metadata->vm_id,
                                                metadata->metadata.promise_state_id};
}

tl::expected<void, fullset_effect_handler::RequestActionCallError>
PoolActionRequester::request_action_call(const action_core::ActionRef& action_ref,
                                         const std::vector<vm_value::ReadyValue>& arguments,
                                         vm_runtime_effect::EffectNumber effect_number,
                                         vm_runtime_promise_core::PromiseStateId promise_state_id) {
  using Kind = fullset_effect_handler::RequestActionCallError::Kind;
  // The wrapper puts the instance id in front of the correlation. request_key_of later reads that
  // id and the promise id back out of the dispatch, so the two must agree on the layout.
  action_runtime_metadata_compat::WithVmIdActionCallRequester per_instance{vm_id_, pool_};
  auto queued = per_instance.request_action_call(
      action_runtime_core::ActionCallRequest<vm_value::ReadyValue,
                                             action_runtime_metadata::ActionCallCorrelation>{
          action_ref, arguments,
          action_runtime_metadata::ActionCallCorrelation{effect_number.value,
                                                         promise_state_id.value}});
  if (queued) return {};
  const auto& kind = queued.error().kind;
  if (const auto* pending = std::get_if<vm_value_convert_core::PendingPromiseError>(&kind)) {
    return tl::unexpected(
        fullset_effect_handler::RequestActionCallError{Kind::Convert, pending->debug()});
  }
  // Here the error must be a queue error: std::get throws std::bad_variant_access on any other
  // alternative, so a new kind of failure needs its own branch above.
  const auto& queue = std::get<worker_core::QueueError>(kind);
  return tl::unexpected(fullset_effect_handler::RequestActionCallError{
      Kind::PoolQueue, queue.debug(), queue.kind == worker_core::QueueError::Kind::Full});
}

namespace {
// Translates one batcher reply for the effect handler. A success other than Recorded counts as
// Replayed and carries no instant.
tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>
outcome_of(action_effect_reconciler::request_batcher::Reply reply) {
  namespace rb = action_effect_reconciler::request_batcher;
  using fullset_effect_handler::RequestRecordError;
  if (!reply) {
    switch (reply.error()) {
      case rb::RecordError::Rejected:
        return tl::unexpected(RequestRecordError::DivergentPayload);
      case rb::RecordError::Fenced:
        return tl::unexpected(RequestRecordError::Fenced);
      case rb::RecordError::OutOfMemory:
        return tl::unexpected(RequestRecordError::OutOfMemory);
      // Leaves the switch for the Closed answer below, which also catches a value outside the
      // listed ones. Without a default label, a compiler can warn when an enumerator is added and
      // not handled.
      case rb::RecordError::BatcherGone:
        break;
    }
    return tl::unexpected(RequestRecordError::Closed);
  }
  if (const auto* recorded = std::get_if<rb::Recorded>(&*reply)) {
    return fullset_effect_handler::Recorded{recorded->issued_at};
  }
  return fullset_effect_handler::Replayed{};
}
}  // namespace

tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>
BatcherRequestRecorder::record(backend_postgres::ActionCallRequestRecord record) {
  return outcome_of(submit_(std::move(record)));
}

std::vector<
    tl::expected<fullset_effect_handler::RecordOutcome, fullset_effect_handler::RequestRecordError>>
BatcherRequestRecorder::record_all(std::vector<backend_postgres::ActionCallRequestRecord> records) {
  // The qualified name picks the base class version. An unqualified call would enter this override
  // again without end.
  if (!submit_all_) return RequestRecorder::record_all(std::move(records));
  std::vector<tl::expected<fullset_effect_handler::RecordOutcome,
                           fullset_effect_handler::RequestRecordError>>
      out;
  out.reserve(records.size());
  // Outcomes keep the order of the replies, so a caller can match them to its records by position
  // only if submit_all_ answers in the order of the records.
  for (auto& reply : submit_all_(std::move(records))) out.push_back(outcome_of(std::move(reply)));
  return out;
}

void QueueLockRenewal::track_for_renewal(fullset_effect_handler::HeldLock lock) {
  action_effect_reconciler::issuance::track_for_renewal(
      locks_, action_effect_reconciler::HeldLock{lock.vm_id, lock.promise_state_id, lock.instant});
}

void DispatchNoting::track_for_renewal(fullset_effect_handler::HeldLock lock) {
  // Noted before the lock is handed on, so the next settlement wait already lists this promise
  // among the dispatched ones.
  promises_->dispatched.insert(lock.promise_state_id);
  inner_->track_for_renewal(lock);
}

namespace {
// Acknowledges at most once: the first call uses up the ack, and later calls do nothing.
class SettlementAck final : public vm_driver::PromiseSettlementAck {
 public:
  explicit SettlementAck(extcall_reconciler::Ack ack) : ack_(std::move(ack)) {}
  void acknowledge() override {
    if (ack_) extcall_reconciler::acknowledge(std::move(*ack_));
    // Moving out of the value leaves the optional engaged, so without the reset a second call
    // would pass on a moved-from ack.
    ack_.reset();
  }

 private:
  std::optional<extcall_reconciler::Ack> ack_;
};
}  // namespace

namespace {

const log::Logger dormancy_logger{"trelvon_node::dormancy"};

// `now` plus the sleep's duration, saturating.
timestamp::UtcMicros estimated_wake(timestamp::UtcMicros now,
                                    const vm_interpreter_extcallset::SleepEffect& sleep) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t secs = sleep.duration.secs();
  std::int64_t micros = max;
  // The limit is one second below the largest whole number of seconds, which leaves room for the
  // fraction: 9223372036853 s plus 999999 us still fits. Comparing as unsigned comes before the
  // cast, so a huge count cannot turn negative. A sleep of 2 s and 500000999 ns gives 2500000 us;
  // the rest is cut off, which keeps the estimate on the early side.
  if (secs <= static_cast<std::uint64_t>(max / 1'000'000 - 1)) {
    micros = static_cast<std::int64_t>(secs) * 1'000'000 + sleep.duration.subsec_nanos() / 1000;
  }
  std::int64_t out = 0;
  // The duration is not negative, so the sum can only overflow upwards, and the maximum is the
  // right value to stop at.
  if (__builtin_add_overflow(now.micros, micros, &out)) out = max;
  return timestamp::UtcMicros{out};
}

}  // namespace

tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> ActionCallNoting::handle_effect(
    vm_driver::EmittedEffect effect) {
  // Must come before the move in the next statement, which gives the effect away.
  note(effect);
  return inner_->handle_effect(std::move(effect));
}

std::vector<vm_driver::EffectResult> ActionCallNoting::handle_effects(
    std::vector<vm_driver::EmittedEffect> effects) {
  // The whole batch is noted before the inner handler sees any of it.
  for (const auto& effect : effects) note(effect);
  return inner_->handle_effects(std::move(effects));
}

// Records a promise as an action call or as a sleep with its estimated wake; other effects leave
// no note. A waiting promise without a note is what plan reports as unknown.
void ActionCallNoting::note(const vm_driver::EmittedEffect& effect) {
  if (const auto* ext = std::get_if<vm_interpreter_extcallset::Effect>(&effect.effect)) {
    if (const auto* call = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(ext)) {
      promises_->ids.insert(call->promise_state_id.value);
    } else if (const auto* sleep = std::get_if<vm_interpreter_extcallset::SleepEffect>(ext)) {
      // Read before the sleep is recorded: the recorded wake is no earlier than this one.
      promises_->sleeps.insert_or_assign(sleep->promise_state_id.value,
                                         estimated_wake(timestamp::UtcMicros::now(), *sleep));
    }
  }
}

// Decides from the notes alone, without touching the database. A single action call gives hold at
// once, and an unknown promise outweighs the known sleeps. With sleeps due in 10 and 40 minutes, a
// threshold of 5 minutes gives far and one of 15 gives hold. The caller may use earliest only when
// the answer is far.
DurableSettler::Plan DurableSettler::plan(std::span<const std::uint64_t> ids,
                                          timestamp::UtcMicros& earliest) const {
  bool unknown = false;
  bool any = false;
  for (std::uint64_t id : ids) {
    if (action_calls_->ids.count(id) != 0) return Plan::hold;
    auto it = action_calls_->sleeps.find(id);
    if (it == action_calls_->sleeps.end()) {
      unknown = true;
    } else if (!any || it->second < earliest) {
      earliest = it->second;
      any = true;
    }
  }
  // Everything that dereferences dormancy_, here and in the callers, relies on this check: without
  // a dormancy setting the plan is hold, and those paths are not entered.
  if (!dormancy_) return Plan::hold;
  if (unknown) return Plan::unknown;
  // Only an empty list gets here without a wake, since each id has by now returned, set unknown or
  // supplied one.
  if (!any) return Plan::hold;
  const auto threshold_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(dormancy_->threshold).count();
  const std::int64_t now = timestamp::UtcMicros::now().micros;
  std::int64_t ahead = 0;
  // If the difference does not fit, the instance stays where it is. A wake exactly at the
  // threshold also counts as hold, because the comparison below is strict.
  if (__builtin_sub_overflow(earliest.micros, now, &ahead)) return Plan::hold;
  return ahead > threshold_micros ? Plan::far : Plan::hold;
}

// Needs dormancy_ to be set. On success each id ends up noted either as a sleep, with the
// database's wake in place of the estimate, or as an action call, so the next plan cannot answer
// unknown. On failure the notes are left as they were.
bool DurableSettler::look_up(std::span<const std::uint64_t> ids) {
  std::vector<backend_postgres::SleepKey> keys;
  keys.reserve(ids.size());
  for (std::uint64_t id : ids) keys.push_back(backend_postgres::SleepKey{dormancy_->vm_id, id});
  auto wakes = dormancy_->backend.sleep_wakes(keys);
  if (!wakes) {
    dormancy_logger.warn("reading the wakes of an instance's sleeps failed; keeping it running",
                         {{"vm_id", dormancy_->vm_id.debug()}, {"error", wakes.error().debug()}});
    return false;
  }
  std::unordered_set<std::uint64_t> sleeping;
  for (const auto& w : *wakes) {
    sleeping.insert(w.key.promise_state_id);
    action_calls_->sleeps.insert_or_assign(w.key.promise_state_id, w.wake_at);
  }
  // An id the database returned no sleep for moves to the action calls, which makes the next plan
  // hold the instance.
  for (std::uint64_t id : ids) {
    if (sleeping.count(id) == 0) {
      action_calls_->sleeps.erase(id);
      action_calls_->ids.insert(id);
    }
  }
  return true;
}

// The loop makes at most two passes: the second comes only after a successful look-up, and
// looked_up then bars another. Each break leaves got filled with the result to translate below.
tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
DurableSettler::get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                                        const task_kit::CancellationToken& token,
                                        task_kit::Deadline deadline) {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> maybe_sleeping;
  std::vector<std::uint64_t> dispatched;
  bool looked_up = false;
  tl::expected<std::vector<extcall_reconciler::PromiseSettlement>,
               extcall_reconciler::GetPromiseSettlementsError>
      got;
  for (;;) {
    // The lists are rebuilt on each pass because look_up can turn a possible sleep into an action
    // call.
    ids.clear();
    maybe_sleeping.clear();
    dispatched.clear();
    ids.reserve(waiting.size());
    for (const auto& w : waiting) {
      ids.push_back(w.value);
      if (action_calls_->ids.count(w.value) == 0) maybe_sleeping.push_back(w.value);
      if (action_calls_->dispatched.count(w.value) != 0) dispatched.push_back(w.value);
    }
    // Settled calls are forgotten: the sets hold no more than the instance awaits.
    const auto forget_settled = [&](auto& set, std::size_t awaited) {
      // A set larger than the number of its awaited entries must hold settled ones. With notes 3,
      // 5 and 8 while waiting on 5 and an unknown 9, one entry is awaited, so the set shrinks to
      // 5. For the sleeps the number also includes unknown promises, so a stale entry may stay for
      // a while. A promise missing from waiting can lose its note here.
      if (set.size() <= awaited) return;
      std::remove_reference_t<decltype(set)> still;
      for (std::uint64_t id : ids) {
        if (auto it = set.find(id); it != set.end()) still.insert(*it);
      }
      set = std::move(still);
    };
    forget_settled(action_calls_->ids, ids.size() - maybe_sleeping.size());
    forget_settled(action_calls_->dispatched, dispatched.size());
    forget_settled(action_calls_->sleeps, maybe_sleeping.size());

    timestamp::UtcMicros earliest;
    Plan next = plan(ids, earliest);
    // Even a far plan leads to a look-up first, because it may rest on estimates.
    if (!looked_up && next != Plan::hold) {
      if (next == Plan::unknown) {
        // Revived while waiting: an instance claimed at its wake settles within the threshold.
        const auto threshold = task_kit::Deadline::after(dormancy_->threshold);
        got = settler_.get_promise_settlements(ids, maybe_sleeping, dispatched, token,
                                               std::min(deadline, threshold));
        // Ends on an error, on any settlement, or when the caller's deadline was the nearer one.
        // With a threshold of 30 s, a deadline 10 s away returns the empty result after 10 s,
        // while one 60 s away goes on to the look-up after 30 s.
        if (!got || !got->empty() || deadline <= threshold) break;
      }
      // Set before the attempt, so a failed look-up is not repeated within this call; the plan
      // then falls back to an ordinary wait.
      looked_up = true;
      if (look_up(ids)) continue;
      next = Plan::hold;
    }
    // Reached with far only after a successful look-up, so the wake handed to the driver is the
    // database's and not an estimate.
    if (next == Plan::far) {
      dormancy_logger.debug("instance waits only on sleeps; putting it to sleep",
                            {{"vm_id", dormancy_->vm_id.debug()}, {"wake_at", earliest.micros}});
      return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerDormant{earliest}});
    }
    got = settler_.get_promise_settlements(ids, maybe_sleeping, dispatched, token, deadline);
    break;
  }
  if (!got) {
    // Cancellation keeps its own answer so that the driver can tell a requested stop from a
    // failure; other errors become a cause with their debug text.
    if (got.error() == extcall_reconciler::GetPromiseSettlementsError::cancelled) {
      return tl::unexpected(vm_driver::SettleWaitError{vm_driver::SettlerCancelled{}});
    }
    return tl::unexpected(
        vm_driver::SettleWaitError{vm_driver::CauseError{extcall_reconciler::debug(got.error())}});
  }
  std::vector<vm_driver::PromiseSettlement> out;
  out.reserve(got->size());
  for (auto& s : *got) {
    tl::expected<vm_value::ReadyValue, vm_driver::ReadyException> result;
    if (auto* value = std::get_if<vm_value::ReadyValue>(&s.settlement)) {
      result = std::move(*value);
    } else {
      result = tl::unexpected(std::move(std::get<extcall_reconciler::Exception>(s.settlement)));
    }
    // The ack travels with the settlement and is not used here. The durable record is released
    // only once the driver calls acknowledge.
    out.push_back(vm_driver::PromiseSettlement{vm_driver::PromiseStateId{s.promise_state_id},
                                               std::move(result),
                                               std::make_unique<SettlementAck>(std::move(s.ack))});
  }
  return out;
}

}  // namespace trelvon::node
