// Handing recorded requests to the action requester: the queueing retry shared by the effect
// handler, instance revival and adoption, and the delivery of a batch of locked rows.
//
//   auto r = retry_while_full([&] { return requester.request_action_call(request); }, stop,
//                             [&] { return ledger.contains(key); });
//   auto d = deliver_locked(vm_id, outcome.locked, issued_at, codec, requester_for(vm_id),
//                           ledger, track, stop);
//
// A refusal is retried while its error says the dispatch queue is full (`queue_full()`), with
// back-off 5ms doubling to 100ms, until it is accepted or refused for another reason (the
// refusal is returned). The wait for room is abandoned without another attempt once `stop` is
// cancelled (`Abandoned::stopped`: shutdown, the end of lock renewal, the instance's fence) or
// once the row is no longer held (`Abandoned::not_held`: lock renewal found it gone, its
// completion recorded); both are looked at before every further attempt. (The first attempt is
// always made: once lock renewal has ended the worker pool refuses it, closed.) The first full
// queue of a hand-off is logged at DEBUG "dispatch queue full; waiting for room" (target
// trelvon_action_effect_reconciler::delivery). A recorded call thus runs once the queue has
// room, however long the calls ahead of it take, as long as this node still holds its row.
// Requesters name their error's text with `message()`. Runs on the calling thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/action_effect_reconciler/delivery_ledger.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_value/value.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::action_effect_reconciler {

using Request =
    action_runtime_core::ActionCallRequest<vm_value::ReadyValue,
                                           action_runtime_metadata::ActionCallCorrelation>;
using Payload = ActionCallRequestPayload<vm_value::ReadyValue>;
using Track = std::function<void(HeldLock)>;

template <typename E>
std::string refusal_text(const E& e) {
  if constexpr (requires { e.message(); }) {
    return e.message();
  } else {
    return "the requester refused the call";
  }
}

namespace detail {
inline const log::Logger delivery_logger{"trelvon_action_effect_reconciler::delivery"};
}  // namespace detail

// Why a hand-off ended without an attempt's result.
enum class Abandoned : std::uint8_t {
  stopped,   // the stop token was cancelled
  not_held,  // the row is no longer this node's
};
[[nodiscard]] std::string abandoned_debug(Abandoned a);  // "Stopped" | "NotHeld"

struct AlwaysHeld {
  bool operator()() const { return true; }
};

// Runs `attempt` until it succeeds or fails other than with a full queue (its last result), or
// abandons it (see above).
template <typename Attempt, typename Held = AlwaysHeld>
[[nodiscard]] auto retry_while_full(Attempt attempt, const task_kit::CancellationToken& stop,
                                    Held held = {})
    -> tl::expected<decltype(attempt()), Abandoned> {
  task_kit::Backoff backoff(std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  bool waited = false;
  while (true) {
    auto r = attempt();
    if (r) return r;
    bool full = false;
    if constexpr (requires { r.error().queue_full(); }) full = r.error().queue_full();
    if (!full) return r;
    if (!waited) {
      detail::delivery_logger.debug("dispatch queue full; waiting for room", {});
      waited = true;
    }
    if (!task_kit::sleep_for(backoff.current(), stop)) return tl::unexpected(Abandoned::stopped);
    backoff.advance();
    if (!held()) return tl::unexpected(Abandoned::not_held);
  }
}

// A token cancelled with `stop` and, when given, with `fence`, for as long as it lives: what
// ends an instance's hand-offs. Not movable (the fence's callback refers to its token).
class StopOrFence {
 public:
  StopOrFence(const task_kit::CancellationToken& stop,
              const std::optional<task_kit::CancellationToken>& fence)
      : token_(stop.child()) {
    if (fence) {
      on_fence_ = std::make_unique<task_kit::CancelCallback>(*fence, [t = token_] { t.cancel(); });
    }
  }
  StopOrFence(const StopOrFence&) = delete;
  StopOrFence& operator=(const StopOrFence&) = delete;
  [[nodiscard]] const task_kit::CancellationToken& token() const { return token_; }

 private:
  task_kit::CancellationToken token_;
  std::unique_ptr<task_kit::CancelCallback> on_fence_;
};

// Why a revival or an adoption could not take over an instance's requests.
struct ReconcileVmError {
  // Snapshot: the instance's stored snapshot does not read back (its chunks not found), read
  // with the locks; nothing was delivered.
  enum class Kind : std::uint8_t { Lock, Decode, Deliver, Snapshot };
  Kind kind;
  std::string detail;  // the lock error, the decode error, the requester's refusal, the reason

  // "taking the requests' locks failed: {}", "decoding a stored request failed: {}",
  // "delivering a request failed: {}", the snapshot's reason as it is
  [[nodiscard]] std::string message() const;
  // Lock(NotTaken), Decode("..."), Deliver("..."), Snapshot("...")
  [[nodiscard]] std::string debug() const;
};

// Whether a hand-off waits for room in a full dispatch queue (`no`: a full queue is a refusal;
// for callers that must not block, such as the adoption round on the renewal loop's thread).
enum class WaitForRoom : bool { no, yes };

// Delivers each locked row that no live dispatch has claimed in `ledger`, in order. Every row
// it takes is claimed, held from `issued_at` in the ledger (with the instance's `fence`, when
// given) and its lock tracked with it before the first hand-off, so that
// the locks are renewed however long the hand-offs wait for room; a claimed row is in flight
// already and skipped. A row found no longer held while waiting is skipped (its completion is
// recorded). Stops at the first row that is refused or abandoned: its claim and those of the
// rows after it are released (the renewal loop then lets their locks lapse, unless a round of
// adoption takes them again). The refusal or the abandonment is `Deliver`.
template <typename Requester>
[[nodiscard]] tl::expected<void, ReconcileVmError> deliver_locked(
    const InstanceId& vm_id, std::span<const backend_postgres::ActionCallRequestRecord> locked,
    task_kit::TimePoint issued_at, const vm_codec_msgpack::MsgPackCodec& codec,
    Requester& requester, DeliveryLedger& ledger, const Track& track,
    const task_kit::CancellationToken& stop, WaitForRoom wait = WaitForRoom::yes,
    const std::optional<task_kit::CancellationToken>& fence = std::nullopt) {
  std::vector<const backend_postgres::ActionCallRequestRecord*> taken;
  for (const auto& record : locked) {
    const backend_postgres::ActionCallRequestKey key{vm_id, record.promise_state_id};
    if (!ledger.claim(key)) continue;
    ledger.hold_from(key, issued_at, fence);
    taken.push_back(&record);
    track(HeldLock{vm_id, record.promise_state_id, issued_at});
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto& record = *taken[i];
    const backend_postgres::ActionCallRequestKey key{vm_id, record.promise_state_id};
    // Released while the rows before it were handed over: lock renewal found it gone.
    if (!ledger.contains(key)) continue;
    const auto give_up = [&](ReconcileVmError error) {
      for (std::size_t j = i; j < taken.size(); ++j) {
        ledger.release({vm_id, taken[j]->promise_state_id});
      }
      return tl::unexpected(std::move(error));
    };
    auto payload = codec.decode<Payload>(record.request);
    if (!payload) {
      return give_up(ReconcileVmError{ReconcileVmError::Kind::Decode, payload.error().message()});
    }
    Request request{std::move(payload->action_ref),
                    std::move(payload->arguments),
                    {record.effect_number, record.promise_state_id}};
    const auto attempt = [&] { return requester.request_action_call(request); };
    using Handed = decltype(retry_while_full(attempt, stop));
    Handed handed = wait == WaitForRoom::yes
                        ? retry_while_full(attempt, stop, [&] { return ledger.contains(key); })
                        : Handed(attempt());
    if (!handed) {
      if (handed.error() == Abandoned::not_held) continue;
      return give_up(ReconcileVmError{ReconcileVmError::Kind::Deliver,
                                      "abandoned: " + abandoned_debug(handed.error())});
    }
    if (!*handed) {
      return give_up(
          ReconcileVmError{ReconcileVmError::Kind::Deliver, refusal_text(handed->error())});
    }
  }
  return {};
}

}  // namespace trelvon::action_effect_reconciler
