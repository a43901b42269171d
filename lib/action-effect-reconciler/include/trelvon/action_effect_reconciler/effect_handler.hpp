// The action effect handler of one VM: every action call is recorded, born locked, before it is
// dispatched; a replayed effect (same effect number and payload already stored) is not
// dispatched again.
//
//   EffectHandler handler{vm_id, codec, request_submit, requester, locks_tx, adoption, stop};
//   auto done = handler.request_action(action_ref, arguments, promise_state_id, effect_number);
//
// `request_action` encodes the payload, submits the record to the request batcher and waits.
// `Replayed`: DEBUG "request already recorded (effect replay); not delivering" (field
// `promise_state_id`), success. `Recorded`: the call is handed to the requester (a full dispatch
// queue is retried with a short back-off; anything else fails the call with `Deliver`), then its
// lock is tracked for renewal. A refused hand-off or a rejected record lists the instance for
// adoption, so its recorded but undelivered row is delivered once its lock lapses.
//
// `Requester`: `request_action_call(Request)` returning `tl::expected<void, E>`. One handler per
// VM; its driver calls `request_action` one effect at a time.
#pragma once

#include <trelvon/action_effect_reconciler/adoption.hpp>
#include <trelvon/action_effect_reconciler/delivery.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::action_effect_reconciler::effect_handler {

namespace detail {
inline const log::Logger logger{"trelvon_action_effect_reconciler::effect_handler"};
}  // namespace detail

struct EncodePayload {
  std::string error;
};
struct Record {
  request_batcher::RecordError error;
};
struct Deliver {
  std::string error;
};

struct Error {
  std::variant<EncodePayload, Record, Deliver> cause;

  // "encoding the request payload failed: {}", "recording the request failed: {}",
  // "delivering the request failed: {}"
  [[nodiscard]] std::string message() const {
    if (const auto* e = std::get_if<EncodePayload>(&cause)) {
      return "encoding the request payload failed: " + e->error;
    }
    if (const auto* r = std::get_if<Record>(&cause)) {
      return "recording the request failed: " + request_batcher::message(r->error);
    }
    return "delivering the request failed: " + std::get<Deliver>(cause).error;
  }
  [[nodiscard]] std::string debug() const {
    if (const auto* e = std::get_if<EncodePayload>(&cause)) {
      return "EncodePayload(\"" + e->error + "\")";
    }
    if (const auto* r = std::get_if<Record>(&cause)) {
      return "Record(" + request_batcher::debug(r->error) + ")";
    }
    return "Deliver(\"" + std::get<Deliver>(cause).error + "\")";
  }
};

template <typename Requester>
class EffectHandler {
 public:
  EffectHandler(InstanceId vm_id, const vm_codec_msgpack::MsgPackCodec& codec,
                request_batcher::Submit submit, Requester requester,
                task_kit::Sender<HeldLock> locks, std::shared_ptr<AdoptionList> adoption,
                task_kit::CancellationToken stop)
      : vm_id_(vm_id),
        codec_(&codec),
        submit_(std::move(submit)),
        requester_(std::move(requester)),
        locks_(std::move(locks)),
        adoption_(std::move(adoption)),
        stop_(std::move(stop)) {}

  [[nodiscard]] tl::expected<void, Error> request_action(
      const action_core::ActionRef& action_ref, const std::vector<vm_value::ReadyValue>& arguments,
      std::uint64_t promise_state_id, std::uint64_t effect_number) {
    Payload payload{action_ref, arguments};
    backend_postgres::Bytes blob;
    if (auto ok = codec_->encode(blob, payload); !ok) {
      return tl::unexpected(Error{EncodePayload{ok.error().message()}});
    }
    auto reply = submit_(
        backend_postgres::ActionCallRequestRecord{vm_id_, promise_state_id, effect_number, blob});
    if (!reply) {
      if (reply.error() == request_batcher::RecordError::Rejected) {
        adoption_->add(vm_id_, AdoptionList::Why::own_rows);
      }
      return tl::unexpected(Error{Record{reply.error()}});
    }
    if (std::holds_alternative<request_batcher::Replayed>(*reply)) {
      detail::logger.debug("request already recorded (effect replay); not delivering",
                           {{"promise_state_id", std::to_string(promise_state_id)}});
      return {};
    }
    const auto issued_at = std::get<request_batcher::Recorded>(*reply).issued_at;
    Request request{std::move(payload.action_ref),
                    std::move(payload.arguments),
                    {effect_number, promise_state_id}};
    auto handed = request_with_retry(requester_, request, stop_);
    if (!handed) {
      adoption_->add(vm_id_, AdoptionList::Why::own_rows);
      return tl::unexpected(Error{Deliver{refusal_text(handed.error())}});
    }
    issuance::track_for_renewal(locks_, HeldLock{vm_id_, promise_state_id, issued_at});
    return {};
  }

 private:
  InstanceId vm_id_;
  const vm_codec_msgpack::MsgPackCodec* codec_;
  request_batcher::Submit submit_;
  Requester requester_;
  task_kit::Sender<HeldLock> locks_;
  std::shared_ptr<AdoptionList> adoption_;
  task_kit::CancellationToken stop_;
};

}  // namespace trelvon::action_effect_reconciler::effect_handler
