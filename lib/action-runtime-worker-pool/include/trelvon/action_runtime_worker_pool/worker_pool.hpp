// The worker pool behind the action-runtime contracts: a requester that turns action-call
// requests into dispatches for the pool, and a completions provider that turns the pool's
// reports back into action-call completions.
//
//   WorkerPoolActionRequester requester{running.requests};
//   requester.request_action_call(std::move(request));        // never waits
//   WorkerPoolActionCallCompletionsProvider provider{running.completions};
//   auto batch = provider.wait_for_completions(stop);          // Ended once the pool has ended
//
// The request's metadata (instance id and correlation, 32 bytes) travels with the dispatch and
// comes back in the report, where it is decoded; a report lost before it was handed to a worker
// becomes an `ActionCallLossError` with stage `NotStarted`, one lost afterwards `Unknown`, and
// an answer whose payload does not convert an "ActionResultInvalid" exception.
//
// Threads: the requester is shared and used from any thread; one thread at a time waits on the
// provider.
#pragma once

#include <trelvon/action_runtime_core/completions_provider_interface.hpp>
#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_convert_core/pending_promise_error.hpp>
#include <trelvon/vm_value_python_convert_proto/errors.hpp>
#include <trelvon/worker_core/report.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::action_runtime_worker_pool {

using Metadata = action_runtime_metadata::WithVmId<ids::InstanceId,
                                                   action_runtime_metadata::ActionCallCorrelation>;
using Request = action_runtime_core::ActionCallRequest<vm_value::ReadyValue, Metadata>;
using Completion =
    action_runtime_core::ActionCallCompletion<Metadata, vm_value::ReadyValue,
                                              action_runtime_core::ActionCallLossError>;
using MetadataDecodeError = action_runtime_metadata::WithVmIdDecodeError<Metadata::VmIdError>;

struct RequestActionCallError {
  std::variant<vm_value_convert_core::PendingPromiseError, worker_core::QueueError> kind;
  // The cause's own text.
  [[nodiscard]] std::string message() const;
  // Conversion(...) | Queue(Full) | Queue(Closed)
  [[nodiscard]] std::string debug() const;
  // The dispatch queue had no room: the same call may be accepted once the pool takes more.
  [[nodiscard]] bool queue_full() const;
};

class WorkerPoolActionRequester {
 public:
  explicit WorkerPoolActionRequester(std::shared_ptr<worker_remote_pool::Requests> requests)
      : requests_(std::move(requests)) {}

  // Converts and queues the call; nothing is queued on a conversion error. A queue whose bytes
  // are at their bound is full before the call is converted.
  [[nodiscard]] tl::expected<void, RequestActionCallError> request_action_call(Request request);

 private:
  std::shared_ptr<worker_remote_pool::Requests> requests_;
};

struct WorkerPoolCompletionsError {
  struct Decode {
    MetadataDecodeError error;
  };
  std::variant<Decode> kind;

  // "unable to decode correlation metadata for an action completion: {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

// The exception type a call's outcome gets when the worker's answer does not convert; its
// details are the converter's message.
inline constexpr const char* result_invalid_type = "ActionResultInvalid";

// One report to one completion. A payload that does not convert fails only that call: its
// outcome is a `result_invalid_type` exception (logged at ERROR). Metadata that does not decode
// names no call and is an error.
[[nodiscard]] tl::expected<Completion, WorkerPoolCompletionsError> resolve_execution(
    const worker_core::ActionExecutionReport& report);

class WorkerPoolActionCallCompletionsProvider {
 public:
  using Error = WorkerPoolCompletionsError;

  explicit WorkerPoolActionCallCompletionsProvider(
      std::shared_ptr<worker_remote_pool::Completions> completions)
      : completions_(std::move(completions)) {}

  // The next non-empty batch, resolved in order; the first report that does not resolve fails
  // the call and the rest of its batch is dropped.
  [[nodiscard]] action_runtime_core::CompletionsBatch<
      Metadata, vm_value::ReadyValue, action_runtime_core::ActionCallLossError, Error>
  wait_for_completions(const task_kit::CancellationToken& token);

 private:
  std::shared_ptr<worker_remote_pool::Completions> completions_;
};

}  // namespace trelvon::action_runtime_worker_pool
