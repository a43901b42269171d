// Helpers of the completions reconciler's tests: a scripted completions provider, completions
// and their stored blobs.
#pragma once

#include "test_support.hpp"

#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <deque>
#include <string>
#include <vector>

namespace trelvon::action_completions_reconciler::testing {

using vm_value::ReadyValue;
using writer::Completion;

struct ScriptedProvider {
  struct Error {
    std::string text;
    std::string message() const { return text; }
    std::vector<std::string> causes() const { return {}; }
    std::string debug() const { return "Scripted(" + text + ")"; }
  };
  using Batch =
      action_runtime_core::CompletionsBatch<writer::Metadata, ReadyValue,
                                            action_runtime_core::ActionCallLossError, Error>;
  using WaitError = action_runtime_core::WaitForCompletionsError<Error>;

  Batch wait_for_completions(const task_kit::CancellationToken&) {
    if (script.empty()) return tl::unexpected(WaitError{typename WaitError::Ended{}});
    Batch next = std::move(script.front());
    script.pop_front();
    return next;
  }
  std::deque<Batch> script;
};

// A provider fed through a queue, as the worker pool's: each wait takes the next batch sent,
// blocking until one comes or the token is cancelled; the stream ends once the sender is gone.
struct QueuedProvider {
  using Error = ScriptedProvider::Error;
  using Batch = ScriptedProvider::Batch;
  using WaitError = ScriptedProvider::WaitError;

  Batch wait_for_completions(const task_kit::CancellationToken& token) {
    auto next = rx.recv(token);
    if (next) return std::move(*next);
    if (next.error().kind == task_kit::Failure::cancelled) {
      return tl::unexpected(WaitError{typename WaitError::Cancelled{}});
    }
    return tl::unexpected(WaitError{typename WaitError::Ended{}});
  }
  task_kit::Receiver<std::vector<Completion>> rx;
};

inline Completion value_completion(ids::InstanceId vm, std::uint64_t promise, std::uint64_t effect,
                                   std::int64_t v) {
  return Completion{writer::Metadata{vm, {effect, promise}},
                    action_runtime_core::ActionCallOutcome<ReadyValue>{ReadyValue::from_int(v)}};
}
inline Completion lost_completion(ids::InstanceId vm, std::uint64_t promise, std::uint64_t effect,
                                  action_runtime_core::ActionCallStage stage) {
  return Completion{writer::Metadata{vm, {effect, promise}},
                    action_runtime_core::ActionCallLossError{stage}};
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace trelvon::action_completions_reconciler::testing
