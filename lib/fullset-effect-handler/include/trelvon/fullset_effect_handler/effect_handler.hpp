// The node's effect handler of one instance: every effect the driver hands over is made durable
// (or found durable already) before `handle_effect` returns.
//
//   EffectHandler handler{vm_id, {outcomes, recorder, requester, renewal, backend}};
//   auto handled = handler.handle_effect(std::move(emitted));  // vm_driver::EffectHandler
//
// - Completion or unhandled exception: the workflow completion handler records the outcome
//   (workflow_completion/effect_handler.hpp).
// - Action call: its arguments must be fully ready (a pending promise anywhere fails the effect
//   with Extcall(Action(Deliver(Convert(PendingPromiseError(..))))) and writes nothing, so a
//   replay fails the same way), and every argument must fit the workers' message decoders
//   (at most 100 nested protobuf messages): one that does not fails the call inside the workflow
//   as an action failure ("ValueError", see `python_message_levels`), without a request row or a
//   dispatch. So does a call whose dispatch, with `call_metadata_bytes` of metadata, would exceed
//   a worker's message (`proto::max_message_bytes`, framing included): "ValueError" "action
//   call {action} is {N} bytes once encoded, over the 26214400-byte message limit of a worker",
//   measured from the values without building the message. Then the payload is encoded (Encode),
//   its key claimed in the delivery ledger and the call recorded through the request batcher
//   (Record: DivergentPayload or Closed). `Replayed`: logged at DEBUG "request already recorded
//   (effect replay); not delivering" (target trelvon_action_effect_reconciler::effect_handler) and
//   done; revival re-delivers outstanding requests, and a replay whose key was not claimed already
//   (no dispatch of this node holds it) lists the instance for adoption: a round that ran while the
//   claim stood locked the row and left it to this handler. `Recorded`: the row's lock goes to the
//   renewal loop at once (reckoned from the batch's instant), then the call is dispatched, waiting
//   with back-off while the worker pool's dispatch queue is full. The wait for room ends with
//   `stop` or with the instance's fence (`fences`), and a refusal once either has come counts the
//   same: the hand-off is abandoned, which is no failure of
//   the instance (it is leaving this node): WARN "call left for adoption: its hand-off was given
//   up (instance fenced or node stopping)" for a fence; for `stop` (every waiting hand-off ends
//   with it: an ordinary end of a stop) INFO "calls left for adoption: the node's hand-offs
//   ended; each further one at DEBUG" once per process and DEBUG "call left for adoption: the
//   node's hand-offs ended" after it; the row is left for adoption as below and the effect
//   succeeds.
//   A row that lock renewal finds gone meanwhile (its completion was recorded elsewhere) is not
//   dispatched: the effect succeeds and the instance takes the recorded result. A dispatch
//   refused (Deliver) or abandoned keeps its row, releases its claim (so renewal lets the lock
//   lapse) and lists the instance for adoption, so the row is delivered by the adoption round
//   while the VM is here, or by the instance's next revival.
// - Sleep: wake_at = now + duration (saturating), DEBUG "recording sleep" (target
//   trelvon_sleep_reconciler::handler), one `record_sleeps` statement; the skip-allowed flag is
//   ignored. Failures: Extcall(Sleep(<store error>)).
//
// `handle_effects` handles the effects of one VM run in order, as `handle_effect` would one after
// the other, except that the requests of consecutive action calls are recorded together (one
// `record_all` per 64 MiB of requests, the request batch's byte bound, so that a fan-out's calls
// share request batches, each run's locks tracked for renewal, and each replay's claim released
// with its instance listed for adoption, as soon as it is recorded) before
// any of them is dispatched: a call that fails before its record (a pending promise, Encode)
// ends the run of calls at it, the calls before it recorded and dispatched first. Each request
// is encoded as its 64 MiB is gathered, just before that `record_all`, so that a fan-out holds
// one batch of encoded requests at a time, whatever its count.
//
// A record answered `OutOfMemory` (memory ran out while its statement was built or answered,
// alone in it) throws std::bad_alloc once the calls after it are released: the run ends with it
// (vm_driver/driver.hpp), as when memory runs out while its request is encoded.
//
// Errors have no message text; their debug renderings nest as Core(..) / Extcall(Action(..)) /
// Extcall(Sleep(..)). Only a full dispatch queue is retried here. One instance; its driver's
// thread.
#pragma once

#include <trelvon/action_effect_reconciler/adoption_list.hpp>
#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/action_effect_reconciler/instance_fences.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/fullset_effect_handler/collaborators.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_driver/driver.hpp>
#include <trelvon/vm_value_python_convert_proto/levels.hpp>
#include <trelvon/workflow_completion/effect_handler.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace trelvon::fullset_effect_handler {

// Nested protobuf messages the workers' decoders accept below the root of one message.
inline constexpr std::size_t python_message_level_limit = proto::max_message_levels;
// The nesting, in protobuf messages, of an action argument inside its `ActionArguments`
// message: ActionArguments, ActionArgument, then the value (a primitive is Value +
// PrimitiveValue; a list adds Value + ListValue, a dict Value + DictValue + DictEntry, an
// exception Value + ExceptionValue). Counted up to `limit + 1` at most.
std::size_t python_message_levels(const ReadyValue& argument,
                                  std::size_t limit = python_message_level_limit);

// The metadata each of the node's dispatches carries: the instance id and the call's
// correlation (action-runtime-metadata's `WithVmId`).
inline constexpr std::uint64_t call_metadata_bytes = 32;

// The first pending promise inside `value`, depth first in element order.
std::optional<PromiseStateId> first_pending_promise(const ReadyValue& value);

// The two walks above over the arguments of one call, sharing what they found: a payload that
// several arguments hold (or one argument, many times) is walked once by each, so that the cost
// follows the distinct payloads, not the expanded size (1,024 arguments each `v = [v, v]` 21
// times cost 21 payloads, not 2^31 leaves). One call's checks; one thread.
class ArgumentWalks {
 public:
  [[nodiscard]] std::optional<PromiseStateId> first_pending_promise(const ReadyValue& value);
  // `python_message_levels` at the default limit.
  [[nodiscard]] std::size_t python_message_levels(const ReadyValue& argument);

 private:
  std::optional<PromiseStateId> first_pending(const vm_value::PromiseValue& element);

  vm_value_python_convert_proto::MessageLevels levels_{python_message_level_limit - 2};
  // The shared payloads found to hold no pending promise.
  std::unordered_set<const void*> ready_;
};

struct Collaborators {
  workflow_completion::OutcomeBatcherHandle outcomes;
  std::shared_ptr<RequestRecorder> requests;
  std::shared_ptr<ActionRequester> requester;
  std::shared_ptr<LockRenewal> renewal;
  backend_postgres::PostgresBackend backend;
  // The node's delivered keys and its instances with stranded calls, shared with revival and
  // adoption; may be null where nothing revives (then nothing is claimed or listed).
  std::shared_ptr<action_effect_reconciler::DeliveryLedger> ledger = nullptr;
  std::shared_ptr<action_effect_reconciler::AdoptionList> adoption = nullptr;
  // Ends the wait for room in a full dispatch queue (shutdown, the end of lock renewal).
  task_kit::CancellationToken stop = {};
  // The fences of the node's instances: this instance's ends its hand-offs too. May be null.
  std::shared_ptr<const action_effect_reconciler::InstanceFences> fences = nullptr;
};

class EffectHandler final : public vm_driver::EffectHandler {
 public:
  EffectHandler(InstanceId vm_id, Collaborators collaborators);

  [[nodiscard]] tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect effect) override;
  [[nodiscard]] std::vector<vm_driver::EffectResult> handle_effects(
      std::vector<vm_driver::EmittedEffect> effects) override;

 private:
  // An action call up to its record: done already (a rejection in the workflow, or a failure),
  // or its record to write, with its key's claim in the delivery ledger.
  struct Prepared {
    const vm_interpreter_extcallset::ActionCallEffect* call;
    EffectNumber number;
    std::optional<tl::expected<vm_driver::EffectHandled, std::string>> done;
    ActionCallRequestRecord record;
    bool claimed = false;
    bool held = false;           // its lock handed to the renewal loop
    bool encoded = false;        // `encode` ran
    bool out_of_memory = false;  // its record failed for want of memory (the run ends)
  };
  // The checks of a call, up to its record (nothing is encoded or claimed yet).
  Prepared prepare(const vm_interpreter_extcallset::ActionCallEffect& call, EffectNumber number);
  // Encodes a prepared call's request and claims its key (or sets `done` to Encode).
  void encode(Prepared& p);
  // Hands a recorded call's lock to the renewal loop (and its key to the ledger) from the
  // record's instant.
  void hold(Prepared& p, const Recorded& recorded);
  // A replayed record's claim, released and its instance listed for adoption (see `finish`).
  void give_up_replay(Prepared& p);
  // The rest of a prepared call once its record is written (or failed).
  tl::expected<vm_driver::EffectHandled, std::string> finish(
      Prepared& p, tl::expected<RecordOutcome, RequestRecordError> recorded);
  tl::expected<vm_driver::EffectHandled, std::string> action(
      const vm_interpreter_extcallset::ActionCallEffect& call, EffectNumber number);
  tl::expected<void, std::string> sleep(const vm_interpreter_extcallset::SleepEffect& sleep,
                                        EffectNumber number);

  InstanceId vm_id_;
  workflow_completion::EffectHandler completion_;
  Collaborators c_;
  vm_codec_msgpack::MsgPackCodec codec_;
};

}  // namespace trelvon::fullset_effect_handler
