// ActionCallCompletionsProvider: the source from which finished action calls come back.
//
//   while (true) {
//     auto batch = provider.wait_for_completions(stop);   // blocks until at least one is in
//     if (!batch) {
//       if (batch.error().ended() || batch.error().cancelled()) break;   // shutdown, not a fault
//       return fail(batch.error());                                       // the provider's error
//     }
//     for (auto& completion : *batch) store(std::move(completion));
//   }
//
// `wait_for_completions(token)` blocks the calling thread until at least one call has finished
// and returns them all as one non-empty batch, in the order they finished. It returns `Ended`
// once the provider's source is closed and every completion has been handed out, `Cancelled`
// when the token is cancelled while it waits (a completion that is ready is returned even when
// the token is already cancelled, and an interrupted wait has taken nothing), and `Failed` with
// the provider's own error when a finished call cannot be made into a completion.
//
// One consumer thread at a time calls `wait_for_completions` on a provider; producers (the
// worker pool, the stream reader of an in-memory run) hand finished calls to it through task-kit
// queues from any thread.
#pragma once

#include <trelvon/action_runtime_core/completions_provider.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <tl/expected.hpp>

#include <concepts>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::action_runtime_core {

// Why `wait_for_completions` returned no batch.
template <typename Error>
struct WaitForCompletionsError {
  // The source is closed and drained: no completion will come any more.
  struct Ended {};
  // The caller's token was cancelled while waiting.
  struct Cancelled {};
  // The provider's own failure.
  struct Failed {
    Error error;
  };
  std::variant<Ended, Cancelled, Failed> kind;

  [[nodiscard]] bool ended() const { return std::holds_alternative<Ended>(kind); }
  [[nodiscard]] bool cancelled() const { return std::holds_alternative<Cancelled>(kind); }
  // Requires neither ended() nor cancelled().
  [[nodiscard]] const Error& failure() const { return std::get<Failed>(kind).error; }

  // "action-call completions ended" | "cancelled" | the provider error's message
  [[nodiscard]] std::string message() const {
    if (ended()) return "action-call completions ended";
    if (cancelled()) return "cancelled";
    return failure().message();
  }
  // The provider error's causes, when it has them.
  [[nodiscard]] std::vector<std::string> causes() const {
    if constexpr (requires(const Error& e) { e.causes(); }) {
      if (!ended() && !cancelled()) return failure().causes();
    }
    return {};
  }
  // Ended | Cancelled | Failed(<the provider error's debug form>)
  [[nodiscard]] std::string debug() const {
    if (ended()) return "Ended";
    if (cancelled()) return "Cancelled";
    return "Failed(" + failure().debug() + ")";
  }
};

template <typename Metadata, typename Value, typename LossError, typename Error>
using CompletionsBatch = tl::expected<std::vector<ActionCallCompletion<Metadata, Value, LossError>>,
                                      WaitForCompletionsError<Error>>;

// A provider names its own error type `Error` and waits under a task-kit token.
template <typename P, typename Metadata, typename Value, typename LossError>
concept ActionCallCompletionsProvider = requires(P& provider,
                                                 const task_kit::CancellationToken& token) {
  typename P::Error;
  {
    provider.wait_for_completions(token)
    } -> std::same_as<CompletionsBatch<Metadata, Value, LossError, typename P::Error>>;
};

}  // namespace trelvon::action_runtime_core
