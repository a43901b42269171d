/*
 * Queues action-call requests as dispatches and turns worker reports back into completions. On the
 * way out the requester asks for room, converts, then queues, and returns the first failure it
 * meets. On the way back the provider waits for a batch and hands its reports one by one to
 * resolve_execution, which needs the metadata first because a completion has to name its call.
 * Failures differ in reach: a payload that does not convert becomes the outcome of its own call,
 * while metadata that does not decode fails the whole wait.
 */
#include <trelvon/proto/messages.pb.h>
#include <trelvon/action_runtime_convert/to_dispatch.hpp>
#include <trelvon/action_runtime_worker_pool/worker_pool.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>

namespace trelvon::action_runtime_worker_pool {

namespace {
const log::Logger logger{"trelvon_action_runtime_worker_pool::completions_provider"};
}

std::string RequestActionCallError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, kind);
}

std::string RequestActionCallError::debug() const {
  if (const auto* e = std::get_if<0>(&kind)) return "Conversion(" + e->debug() + ")";
  return "Queue(" + std::get_if<1>(&kind)->debug() + ")";
}

bool RequestActionCallError::queue_full() const {
  // A conversion error holds no QueueError, so the pointer is null and the answer is false, as it
  // is for a closed queue.
  const auto* queue = std::get_if<worker_core::QueueError>(&kind);
  return queue != nullptr && queue->kind == worker_core::QueueError::Kind::Full;
}

tl::expected<void, RequestActionCallError> WorkerPoolActionRequester::request_action_call(
    Request request) {
  // The queue's bytes are at their bound: the call is not converted only to be dropped.
  if (!requests_->has_room()) {
    return tl::unexpected(
        RequestActionCallError{worker_core::QueueError{worker_core::QueueError::Kind::Full}});
  }
  auto dispatch = action_runtime_convert::to_dispatch::Converter{}.try_convert(request);
  if (!dispatch) return tl::unexpected(RequestActionCallError{dispatch.error()});
  // The room check above reserves nothing, and other threads may queue in between, so a refusal
  // can still come from here and is passed on.
  auto queued = requests_->queue(std::move(*dispatch));
  if (!queued) return tl::unexpected(RequestActionCallError{queued.error()});
  return {};
}

std::string WorkerPoolCompletionsError::message() const {
  return "unable to decode correlation metadata for an action completion: " +
         std::get<Decode>(kind).error.message();
}

std::vector<std::string> WorkerPoolCompletionsError::causes() const {
  const auto& d = std::get<Decode>(kind);
  auto inner = d.error.causes();
  // Outermost first: a short correlation gives "correlation: not enough bytes to decode
  // ActionCallCorrelation", then the same text without its prefix.
  inner.insert(inner.begin(), d.error.message());
  return inner;
}

std::string WorkerPoolCompletionsError::debug() const {
  return "Decode(" + std::get<Decode>(kind).error.debug() + ")";
}

tl::expected<Completion, WorkerPoolCompletionsError> resolve_execution(
    const worker_core::ActionExecutionReport& report) {
  const auto& bytes = report.metadata();
  // The cursor borrows the report's bytes instead of copying them. The cast is there because the
  // metadata is held as chars and the codec reads unsigned bytes.
  action_runtime_metadata_codec::ByteCursor cursor{std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  // Decoded before the report's kind is looked at, so a lost report with bad metadata is an error
  // too and not a loss. Bytes left in the cursor are not checked.
  auto metadata = Metadata::decode(cursor);
  if (!metadata) {
    logger.error("unable to decode correlation metadata for an action execution",
                 {{"error", metadata.error().debug()}});
    return tl::unexpected(WorkerPoolCompletionsError{
        WorkerPoolCompletionsError::Decode{std::move(metadata.error())}});
  }
  const auto* completed = std::get_if<worker_core::ActionExecutionReport::Completed>(&report.kind);
  if (completed == nullptr) {
    const auto& lost = std::get<worker_core::ActionExecutionReport::Lost>(report.kind);
    return Completion{std::move(*metadata),
                      action_runtime_core::ActionCallLossError{
                          lost.handed_over ? action_runtime_core::ActionCallStage::Unknown
                                           : action_runtime_core::ActionCallStage::NotStarted}};
  }
  auto outcome = vm_value_python_convert_proto::ActionOutcomeConverter{}.try_convert(
      std::string_view(completed->payload));
  if (outcome) return Completion{std::move(*metadata), std::move(*outcome)};
  // A worker's answer that does not convert fails only its own call.
  std::string message = outcome.error().message();
  // The log line reads the metadata, so it has to come before the return below moves it out.
  logger.error("action result does not convert; recording it as invalid",
               {{"vm_id", metadata->vm_id.to_string()},
                {"promise_state_id", std::to_string(metadata->metadata.promise_state_id)},
                {"error", outcome.error().debug()}});
  return Completion{std::move(*metadata),
                    action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>{
                        vm_runtime_exception::Exception<vm_value::ReadyValue>{
                            result_invalid_type, vm_value::ReadyValue::from_string(message)}}};
}

action_runtime_core::CompletionsBatch<Metadata, vm_value::ReadyValue,
                                      action_runtime_core::ActionCallLossError,
                                      WorkerPoolCompletionsError>
WorkerPoolActionCallCompletionsProvider::wait_for_completions(
    const task_kit::CancellationToken& token) {
  using WaitError = action_runtime_core::WaitForCompletionsError<Error>;
  auto batch = completions_->poll_complete(token);
  if (!batch) {
    if (batch.error().kind == task_kit::Failure::cancelled) {
      return tl::unexpected(WaitError{typename WaitError::Cancelled{}});
    }
    // Whatever failure is not a cancellation counts as the end of the pool.
    return tl::unexpected(WaitError{typename WaitError::Ended{}});
  }
  std::vector<Completion> out;
  out.reserve(batch->size());
  for (const auto& report : *batch) {
    auto resolved = resolve_execution(report);
    // Returning here also discards the completions already gathered in out, so calls resolved
    // earlier in this batch are not delivered either.
    if (!resolved)
      return tl::unexpected(WaitError{typename WaitError::Failed{std::move(resolved.error())}});
    out.push_back(std::move(*resolved));
  }
  return out;
}

}  // namespace trelvon::action_runtime_worker_pool
