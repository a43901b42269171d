// Handing recorded requests to the action requester: the queueing retry shared by the effect
// handler, instance revival and adoption, and the delivery of a batch of locked rows.
//
//   auto r = request_with_retry(requester, std::move(request), stop);
//   auto d = deliver_locked(vm_id, outcome.locked, issued_at, codec, requester_for(vm_id), track,
//                           stop);
//
// A requester's refusal is retried while its error says the dispatch queue is full
// (`queue_full()`), with back-off 5ms doubling to 100ms, until it is accepted, refused for
// another reason, or `stop` is cancelled. Requesters name their error's text with `message()`.
// Runs on the calling thread.
#pragma once

#include <trelvon/action_core/action_ref.hpp>
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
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

// Hands one request to the requester; the requester's last error when it is refused.
template <typename Requester>
[[nodiscard]] auto request_with_retry(Requester& requester, const Request& request,
                                      const task_kit::CancellationToken& stop)
    -> decltype(requester.request_action_call(request)) {
  task_kit::Backoff backoff(std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  while (true) {
    auto r = requester.request_action_call(request);
    if (r) return r;
    bool full = false;
    if constexpr (requires { r.error().queue_full(); }) full = r.error().queue_full();
    if (!full || !task_kit::sleep_for(backoff.current(), stop)) return r;
    backoff.advance();
  }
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

// Decodes and delivers each locked row in order, tracking its lock with `issued_at` after each
// successful hand-off. Stops at the first row that fails; `delivered` counts the rows handed on.
template <typename Requester>
[[nodiscard]] tl::expected<void, ReconcileVmError> deliver_locked(
    const InstanceId& vm_id, std::span<const backend_postgres::ActionCallRequestRecord> locked,
    task_kit::TimePoint issued_at, const vm_codec_msgpack::MsgPackCodec& codec,
    Requester& requester, const Track& track, const task_kit::CancellationToken& stop) {
  for (const auto& record : locked) {
    auto payload = codec.decode<Payload>(record.request);
    if (!payload) {
      return tl::unexpected(
          ReconcileVmError{ReconcileVmError::Kind::Decode, payload.error().message()});
    }
    Request request{std::move(payload->action_ref),
                    std::move(payload->arguments),
                    {record.effect_number, record.promise_state_id}};
    auto handed = request_with_retry(requester, request, stop);
    if (!handed) {
      return tl::unexpected(
          ReconcileVmError{ReconcileVmError::Kind::Deliver, refusal_text(handed.error())});
    }
    track(HeldLock{vm_id, record.promise_state_id, issued_at});
  }
  return {};
}

}  // namespace trelvon::action_effect_reconciler
