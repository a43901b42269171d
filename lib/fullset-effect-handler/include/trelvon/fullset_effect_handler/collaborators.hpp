// What the action path of the effect handler needs from components of the node that live
// elsewhere: the request batcher, the worker pool's requester bound to the instance, and the
// lock-renewal loop. Each is a small interface; the node plugs in the real ones. (The delivery
// ledger and the adoption list, shared with revival, are the concrete ones of
// action-effect-reconciler.)
//
// Threads: each is called on the instance's driver thread; implementations are shared by every
// instance of the node and must be safe to call from any thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/vm_runtime_effect/effect.hpp>
#include <trelvon/vm_runtime_promise_core/promise_state_id.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::fullset_effect_handler {

using backend_postgres::ActionCallRequestRecord;
using backend_postgres::InstanceId;
using vm_runtime_effect::EffectNumber;
using vm_runtime_promise_core::PromiseStateId;
using vm_value::ReadyValue;

// The request batcher's success reply for one record.
struct Recorded {
  // Taken by the batcher just before its insert statement; the lock's renewal counts from it.
  task_kit::TimePoint instant;
};
struct Replayed {};  // the same row existed already; nothing changed, its lock included
using RecordOutcome = std::variant<Recorded, Replayed>;

// The request batcher's failure for one record (debug rendering only).
// Fenced: the instance was fenced before its record was written; nothing was written.
// OutOfMemory: memory ran out while its statement was built or answered, the record alone in it.
enum class RequestRecordError : std::uint8_t { DivergentPayload, Closed, Fenced, OutOfMemory };
std::string debug(RequestRecordError e);

class RequestRecorder {
 public:
  virtual ~RequestRecorder() = default;
  // Records the request, born locked by this node; waits for the batch. A closed batcher or a
  // dropped reply is Closed.
  [[nodiscard]] virtual tl::expected<RecordOutcome, RequestRecordError> record(
      ActionCallRequestRecord record) = 0;
  // Records several requests, waiting for all of them (they may share batches): one outcome per
  // record, in order. By default one `record` after the other.
  [[nodiscard]] virtual std::vector<tl::expected<RecordOutcome, RequestRecordError>> record_all(
      std::vector<ActionCallRequestRecord> records);
};

// The worker pool's refusal of a dispatch (debug rendering only): "Convert(...)", "PoolQueue(...)".
struct RequestActionCallError {
  enum class Kind : std::uint8_t { Convert, PoolQueue };
  Kind kind;
  std::string cause;  // the debug rendering of the underlying error
  bool full = false;  // PoolQueue: the dispatch queue had no room (it may have later)
  std::string debug() const;
  [[nodiscard]] bool queue_full() const { return kind == Kind::PoolQueue && full; }
};

class ActionRequester {
 public:
  virtual ~ActionRequester() = default;
  // Queues the dispatch for the worker pool without waiting for the action to run.
  [[nodiscard]] virtual tl::expected<void, RequestActionCallError> request_action_call(
      const action_core::ActionRef& action_ref, const std::vector<ReadyValue>& arguments,
      EffectNumber effect_number, PromiseStateId promise_state_id) = 0;
};

struct HeldLock {
  InstanceId vm_id;
  std::uint64_t promise_state_id = 0;
  task_kit::TimePoint instant;
};

class LockRenewal {
 public:
  virtual ~LockRenewal() = default;
  // Hands the lock to the renewal loop without waiting; never fails (a stopped loop is logged).
  virtual void track_for_renewal(HeldLock lock) = 0;
};

}  // namespace trelvon::fullset_effect_handler
