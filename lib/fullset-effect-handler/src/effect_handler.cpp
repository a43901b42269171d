#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/action_effect_reconciler/delivery.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_value_convert_core/pending_promise_error.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/levels.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

namespace trelvon::fullset_effect_handler {

namespace {

const log::Logger action_logger{"trelvon_action_effect_reconciler::effect_handler"};
const log::Logger sleep_logger{"trelvon_sleep_reconciler::handler"};

using vm_value::PromiseValue;

}  // namespace

std::size_t python_message_levels(const ReadyValue& argument, std::size_t limit) {
  // ActionArguments + ActionArgument around the value.
  if (limit <= 2) return limit + 1;
  vm_value_python_convert_proto::MessageLevels levels{limit - 2};
  return 2 + levels.value(argument);
}

std::optional<PromiseStateId> first_pending_promise(const ReadyValue& value) {
  return ArgumentWalks{}.first_pending_promise(value);
}

std::size_t ArgumentWalks::python_message_levels(const ReadyValue& argument) {
  return 2 + levels_.value(argument);
}

std::optional<PromiseStateId> ArgumentWalks::first_pending(const PromiseValue& element) {
  if (element.is_pending()) return element.pending_id();
  return first_pending_promise(element.ready());
}

std::optional<PromiseStateId> ArgumentWalks::first_pending_promise(const ReadyValue& value) {
  switch (value.kind()) {
    case ReadyValue::Kind::List:
    case ReadyValue::Kind::Dict:
    case ReadyValue::Kind::Exception:
      break;
    default:
      return std::nullopt;
  }
  const bool remember = value.shares_payload();
  if (remember && ready_.contains(value.payload_identity())) return std::nullopt;
  switch (value.kind()) {
    case ReadyValue::Kind::List:
      for (const auto& item : value.as_list()) {
        if (auto id = first_pending(item)) return id;
      }
      break;
    case ReadyValue::Kind::Dict:
      for (const auto& entry : value.as_dict().entries()) {
        if (auto id = first_pending(entry.value)) return id;
      }
      break;
    default:
      if (auto id = first_pending(value.as_exception().details)) return id;
      break;
  }
  if (remember) ready_.insert(value.payload_identity());
  return std::nullopt;
}

std::string debug(RequestRecordError e) {
  switch (e) {
    case RequestRecordError::DivergentPayload:
      return "DivergentPayload";
    case RequestRecordError::Fenced:
      return "Fenced";
    case RequestRecordError::OutOfMemory:
      return "OutOfMemory";
    case RequestRecordError::Closed:
      break;
  }
  return "Closed";
}

std::string RequestActionCallError::debug() const {
  return std::string(kind == Kind::Convert ? "Convert(" : "PoolQueue(") + cause + ")";
}

EffectHandler::EffectHandler(InstanceId vm_id, Collaborators collaborators)
    : vm_id_(vm_id), completion_(vm_id, collaborators.outcomes), c_(std::move(collaborators)) {}

tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> EffectHandler::handle_effect(
    vm_driver::EmittedEffect effect) {
  if (const auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect.effect)) {
    if (auto done = completion_.handle_effect(*core); !done) {
      return tl::unexpected(vm_driver::CauseError{"Core(" + done.error().debug() + ")"});
    }
    return vm_driver::EffectHandled{};
  }
  const auto& ext = std::get<vm_interpreter_extcallset::Effect>(effect.effect);
  if (const auto* call = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(&ext)) {
    auto handled = action(*call, effect.number);
    if (!handled) {
      return tl::unexpected(vm_driver::CauseError{"Extcall(Action(" + handled.error() + "))"});
    }
    return std::move(*handled);
  }
  const auto& s = std::get<vm_interpreter_extcallset::SleepEffect>(ext);
  if (auto slept = sleep(s, effect.number); !slept) {
    return tl::unexpected(vm_driver::CauseError{"Extcall(Sleep(" + slept.error() + "))"});
  }
  return vm_driver::EffectHandled{};
}

std::vector<tl::expected<RecordOutcome, RequestRecordError>> RequestRecorder::record_all(
    std::vector<ActionCallRequestRecord> records) {
  std::vector<tl::expected<RecordOutcome, RequestRecordError>> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(record(std::move(r)));
  return out;
}

namespace {
const vm_interpreter_extcallset::ActionCallEffect* action_call_of(
    const vm_driver::EmittedEffect& effect) {
  const auto* ext = std::get_if<vm_interpreter_extcallset::Effect>(&effect.effect);
  return ext ? std::get_if<vm_interpreter_extcallset::ActionCallEffect>(ext) : nullptr;
}

tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> action_result(
    tl::expected<vm_driver::EffectHandled, std::string> handled) {
  if (!handled) {
    return tl::unexpected(vm_driver::CauseError{"Extcall(Action(" + handled.error() + "))"});
  }
  return std::move(*handled);
}
}  // namespace

std::vector<vm_driver::EffectResult> EffectHandler::handle_effects(
    std::vector<vm_driver::EmittedEffect> effects) {
  std::vector<vm_driver::EffectResult> results;
  results.reserve(effects.size());
  std::size_t i = 0;
  while (i < effects.size()) {
    if (action_call_of(effects[i]) == nullptr) {
      results.push_back(handle_effect(std::move(effects[i])));
      if (!results.back()) return results;
      ++i;
      continue;
    }
    // A run of consecutive action calls, up to the first that fails its checks.
    std::vector<Prepared> run;
    bool failed = false;
    for (; i < effects.size() && !failed; ++i) {
      const auto* call = action_call_of(effects[i]);
      if (call == nullptr) break;
      run.push_back(prepare(*call, effects[i].number));
      failed = run.back().done && !*run.back().done;
    }
    // Recorded in runs of at most one request batch's bytes, each call encoded as its run is
    // filled (so that the node holds one run's requests, not the whole fan-out's), and every
    // recorded lock is renewed from its record's instant as soon as its run is recorded: however
    // many batches the whole run of calls takes, and however long the hand-offs before its own
    // wait for room in the dispatch queue. A call whose encoding fails ends the run of calls at
    // it: the calls before it are recorded, the ones after it are not encoded.
    std::vector<tl::expected<RecordOutcome, RequestRecordError>> recorded;
    bool encoding_failed = false;
    for (std::size_t at = 0; at < run.size() && !encoding_failed;) {
      std::vector<ActionCallRequestRecord> records;
      std::vector<Prepared*> owners;
      batcher::ByteBudget budget(batcher::default_max_bytes);
      for (; at < run.size(); ++at) {
        Prepared& p = run[at];
        if (p.done) continue;
        if (!p.encoded) encode(p);
        if (p.done) {
          encoding_failed = !*p.done;
          if (encoding_failed) break;
          continue;
        }
        if (!budget.admits(p.record.request.size())) break;
        budget.add(p.record.request.size());
        records.push_back(std::move(p.record));
        owners.push_back(&p);
      }
      if (owners.empty()) continue;
      auto got = c_.requests->record_all(std::move(records));
      for (std::size_t j = 0; j < owners.size(); ++j) {
        if (j >= got.size()) {
          recorded.emplace_back(tl::unexpected(RequestRecordError::Closed));
          continue;
        }
        if (got[j]) {
          if (const auto* r = std::get_if<Recorded>(&*got[j])) {
            hold(*owners[j], *r);
          } else {
            give_up_replay(*owners[j]);
          }
        }
        recorded.push_back(std::move(got[j]));
      }
    }
    std::size_t next = 0;
    for (Prepared& p : run) {
      if (p.done) {
        results.push_back(action_result(*p.done));
      } else {
        auto r = next < recorded.size() ? std::move(recorded[next])
                                        : tl::expected<RecordOutcome, RequestRecordError>(
                                              tl::unexpected(RequestRecordError::Closed));
        ++next;
        results.push_back(action_result(finish(p, std::move(r))));
      }
      if (!results.back()) {
        // The calls after it are not handed over: their claims are released, so that renewal
        // lets their locks lapse, and adoption or the next revival delivers them.
        bool left = false;
        for (const Prepared* rest = &p + 1; rest != run.data() + run.size(); ++rest) {
          if (rest->claimed) c_.ledger->release({vm_id_, rest->call->promise_state_id.value});
          left = left || rest->held;
        }
        if (left && c_.adoption) c_.adoption->add(vm_id_);
        // Its request could not be recorded for want of memory, alone in its statement: the
        // run's own failure, as if its encoding had run out.
        if (p.out_of_memory) throw std::bad_alloc();
        return results;
      }
    }
  }
  return results;
}

tl::expected<vm_driver::EffectHandled, std::string> EffectHandler::action(
    const vm_interpreter_extcallset::ActionCallEffect& call, EffectNumber number) {
  Prepared p = prepare(call, number);
  if (!p.done) encode(p);
  if (p.done) return std::move(*p.done);
  auto recorded = c_.requests->record(std::move(p.record));
  auto handled = finish(p, std::move(recorded));
  if (p.out_of_memory) throw std::bad_alloc();
  return handled;
}

EffectHandler::Prepared EffectHandler::prepare(
    const vm_interpreter_extcallset::ActionCallEffect& call, EffectNumber number) {
  Prepared p{&call, number, std::nullopt, {vm_id_, call.promise_state_id.value, number.value, {}}};
  // Arguments that cannot leave the engine fail before anything is written or sent. A payload
  // the arguments share is walked once.
  ArgumentWalks walks;
  for (const auto& arg : call.args) {
    if (auto pending = walks.first_pending_promise(arg)) {
      p.done = tl::unexpected("Deliver(Convert(" +
                              vm_value_convert_core::PendingPromiseError{*pending}.debug() + "))");
      return p;
    }
  }
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (walks.python_message_levels(call.args[i]) > python_message_level_limit) {
      p.done = vm_driver::EffectHandled{vm_driver::ImmediateRejection{
          call.promise_state_id,
          vm_driver::ReadyException{
              "ValueError",
              ReadyValue::from_string("action argument " + std::to_string(i) +
                                      " is nested too deeply to be sent to a worker (more than " +
                                      std::to_string(python_message_level_limit) +
                                      " protobuf message levels)")}}};
      return p;
    }
  }
  // A call whose dispatch would not fit a worker's message fails alone, measured before anything
  // is built, written or sent.
  if (auto bytes = vm_value_python_convert_proto::oversized_call(call.action_ref, call.args,
                                                                 call_metadata_bytes)) {
    p.done = vm_driver::EffectHandled{vm_driver::ImmediateRejection{
        call.promise_state_id,
        vm_driver::ReadyException{
            "ValueError", ReadyValue::from_string(fmt::format(
                              "action call {} is {} bytes once encoded, over the {}-byte "
                              "message limit of a worker",
                              call.action_ref.action_name, *bytes, proto::max_message_bytes))}}};
    return p;
  }
  return p;
}

void EffectHandler::encode(Prepared& p) {
  const auto& call = *p.call;
  p.encoded = true;
  action_effect_reconciler::ActionCallRequestPayload<ReadyValue> payload{call.action_ref,
                                                                         call.args};
  if (auto enc = codec_.encode(p.record.request, payload); !enc) {
    p.done = tl::unexpected("Encode(" + enc.error().debug() + ")");
    return;
  }
  // Claimed before the row exists, so that a revival or an adoption round never takes the row
  // for a stranded one while this dispatch is on its way. A key claimed already is in flight:
  // the record can only be a replay, and the claim stays with its dispatch.
  const backend_postgres::ActionCallRequestKey key{vm_id_, call.promise_state_id.value};
  p.claimed = c_.ledger != nullptr && c_.ledger->claim(key);
}

void EffectHandler::give_up_replay(Prepared& p) {
  if (!p.claimed) return;
  // The row was there already: no dispatch of this handler delivers it. Its claim goes at once,
  // not after the rest of the run is recorded, so that an adoption round takes the row now.
  c_.ledger->release({vm_id_, p.call->promise_state_id.value});
  p.claimed = false;
  if (c_.adoption) c_.adoption->add(vm_id_);
}

void EffectHandler::hold(Prepared& p, const Recorded& recorded) {
  const backend_postgres::ActionCallRequestKey key{vm_id_, p.call->promise_state_id.value};
  const auto fence = c_.fences ? c_.fences->fence_of(vm_id_) : std::nullopt;
  if (p.claimed) c_.ledger->hold_from(key, recorded.instant, fence);
  c_.renewal->track_for_renewal(HeldLock{vm_id_, p.call->promise_state_id.value, recorded.instant});
  p.held = true;
}

tl::expected<vm_driver::EffectHandled, std::string> EffectHandler::finish(
    Prepared& p, tl::expected<RecordOutcome, RequestRecordError> recorded) {
  const auto& call = *p.call;
  const EffectNumber number = p.number;
  const bool claimed = p.claimed;
  const backend_postgres::ActionCallRequestKey key{vm_id_, call.promise_state_id.value};
  const auto unclaim = [&] {
    if (claimed) c_.ledger->release(key);
  };
  if (!recorded) {
    unclaim();
    p.out_of_memory = recorded.error() == RequestRecordError::OutOfMemory;
    return tl::unexpected("Record(" + debug(recorded.error()) + ")");
  }
  if (std::holds_alternative<Replayed>(*recorded)) {
    unclaim();
    // A replay whose key no dispatch of this node held: the row is an earlier owner's call, or
    // a revival or an adoption round locked it while this claim stood and left it to us. The
    // adoption rounds deliver it once it is free (or find it gone), so list the instance.
    if (claimed && c_.adoption) c_.adoption->add(vm_id_);
    action_logger.debug("request already recorded (effect replay); not delivering",
                        {{"promise_state_id", call.promise_state_id.debug()}});
    return vm_driver::EffectHandled{};
  }
  // The row is locked by this node from its insert on: its lock is renewed from the statement's
  // instant, however long the hand-off waits for room.
  if (!p.held) hold(p, std::get<Recorded>(*recorded));
  const auto fence = c_.fences ? c_.fences->fence_of(vm_id_) : std::nullopt;
  const action_effect_reconciler::StopOrFence until(c_.stop, fence);
  auto sent = action_effect_reconciler::retry_while_full(
      [&] {
        return c_.requester->request_action_call(call.action_ref, call.args, number,
                                                 call.promise_state_id);
      },
      until.token(), [&] { return !claimed || c_.ledger->contains(key); });
  if (!sent && sent.error() == action_effect_reconciler::Abandoned::not_held) {
    // Lock renewal found the row gone while the hand-off waited: the call's completion is
    // recorded, and the instance takes it as it takes any other.
    action_logger.debug("request settled before it was handed over; not delivering",
                        {{"promise_state_id", call.promise_state_id.debug()}});
    return vm_driver::EffectHandled{};
  }
  if (!sent || !*sent) {
    // The row stays locked by this node, undelivered: its lock is left to lapse, and adoption
    // or the next revival takes it.
    unclaim();
    if (c_.adoption) c_.adoption->add(vm_id_);
    if (!sent || until.token().is_cancelled()) {
      // The instance's fence or the node's stop ended the wait (or came before the refusal: a
      // stopping node's pool refuses every call): no failure of the instance, which is leaving
      // this node; the call is someone else's to deliver.
      const log::Fields fields{{"vm_id", vm_id_.to_string()},
                               {"promise_state_id", call.promise_state_id.debug()}};
      if (c_.stop.is_cancelled()) {
        // The node's stop (or the end of its lock renewal) ends every waiting hand-off alike:
        // said once, each one at DEBUG.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
          action_logger.info(
              "calls left for adoption: the node's hand-offs ended; each further one at DEBUG",
              fields);
        } else {
          action_logger.debug("call left for adoption: the node's hand-offs ended", fields);
        }
        return vm_driver::EffectHandled{};
      }
      action_logger.warn(
          "call left for adoption: its hand-off was given up (instance fenced or "
          "node stopping)",
          fields);
      return vm_driver::EffectHandled{};
    }
    return tl::unexpected("Deliver(" + sent->error().debug() + ")");
  }
  return vm_driver::EffectHandled{};
}

tl::expected<void, std::string> EffectHandler::sleep(
    const vm_interpreter_extcallset::SleepEffect& s, EffectNumber number) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t secs = s.duration.secs();
  std::int64_t micros = max;
  if (secs <= static_cast<std::uint64_t>(max / 1'000'000 - 1)) {
    micros = static_cast<std::int64_t>(secs) * 1'000'000 + s.duration.subsec_nanos() / 1000;
  }
  const auto now = backend_postgres::UtcMicros::now();
  backend_postgres::UtcMicros wake_at{now.micros > max - micros ? max : now.micros + micros};
  sleep_logger.debug("recording sleep", {{"promise_state_id", s.promise_state_id.debug()},
                                         {"wake_at", std::to_string(wake_at.micros)}});
  const backend_postgres::SleepItem item{{vm_id_, s.promise_state_id.value}, number.value, wake_at};
  if (auto r = c_.backend.record_sleeps(std::span<const backend_postgres::SleepItem>(&item, 1));
      !r) {
    return tl::unexpected(r.error().debug());
  }
  return {};
}

}  // namespace trelvon::fullset_effect_handler
