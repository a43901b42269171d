// Handing recorded requests to the action requester: the queueing retry shared by the effect
// handler, instance revival and adoption, and the delivery of a batch of locked rows.
//
//   auto r = retry_while_full([&] { return requester.request_action_call(request); }, stop);
//   auto d = deliver_locked(vm_id, outcome.locked, issued_at, codec, requester_for(vm_id),
//                           ledger, track, stop);
//
// A refusal is retried while its error says the dispatch queue is full (`queue_full()`), with
// back-off 5ms doubling to 100ms, until it is accepted, refused for another reason, or `stop`
// is cancelled (the last refusal is returned); the first full queue of a hand-off is logged at
// DEBUG "dispatch queue full; waiting for room" (target
// trelvon_action_effect_reconciler::delivery). A recorded call thus runs once the queue has
// room, however long the calls ahead of it take. Requesters name their error's text with
// `message()`. Runs on the calling thread.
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

// Runs `attempt` until it succeeds or fails other than with a full queue; the last result.
template <typename Attempt>
[[nodiscard]] auto retry_while_full(Attempt attempt, const task_kit::CancellationToken& stop)
    -> decltype(attempt()) {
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
    if (!task_kit::sleep_for(backoff.current(), stop)) return r;
    backoff.advance();
  }
}

// Hands one request to the requester; the requester's last error when it is refused.
template <typename Requester>
[[nodiscard]] auto request_with_retry(Requester& requester, const Request& request,
                                      const task_kit::CancellationToken& stop)
    -> decltype(requester.request_action_call(request)) {
  return retry_while_full([&] { return requester.request_action_call(request); }, stop);
}

// Why a revival or an adoption could not take over an instance's requests.
struct ReconcileVmError {
  enum class Kind : std::uint8_t { Lock, Decode, Deliver };
  Kind kind;
  std::string detail;  // the lock error, the decode error or the requester's refusal

  // "taking the requests' locks failed: {}", "decoding a stored request failed: {}",
  // "delivering a request failed: {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;  // Lock(NotTaken), Decode("..."), Deliver("...")
};

// Decodes and delivers each locked row that no live dispatch has claimed in `ledger`, in order,
// claiming it first and tracking its lock with `issued_at` after its hand-off; a claimed row is
// in flight already and skipped. Stops at the first row that fails, whose claim is released.
template <typename Requester>
[[nodiscard]] tl::expected<void, ReconcileVmError> deliver_locked(
    const InstanceId& vm_id, std::span<const backend_postgres::ActionCallRequestRecord> locked,
    task_kit::TimePoint issued_at, const vm_codec_msgpack::MsgPackCodec& codec,
    Requester& requester, DeliveryLedger& ledger, const Track& track,
    const task_kit::CancellationToken& stop) {
  for (const auto& record : locked) {
    const backend_postgres::ActionCallRequestKey key{vm_id, record.promise_state_id};
    if (!ledger.claim(key)) continue;
    auto payload = codec.decode<Payload>(record.request);
    if (!payload) {
      ledger.release(key);
      return tl::unexpected(
          ReconcileVmError{ReconcileVmError::Kind::Decode, payload.error().message()});
    }
    Request request{std::move(payload->action_ref),
                    std::move(payload->arguments),
                    {record.effect_number, record.promise_state_id}};
    auto handed = request_with_retry(requester, request, stop);
    if (!handed) {
      ledger.release(key);
      return tl::unexpected(
          ReconcileVmError{ReconcileVmError::Kind::Deliver, refusal_text(handed.error())});
    }
    track(HeldLock{vm_id, record.promise_state_id, issued_at});
  }
  return {};
}

}  // namespace trelvon::action_effect_reconciler
