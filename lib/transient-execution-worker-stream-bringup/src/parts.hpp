// The pieces of one in-memory run, shared by execute.cpp and the unit tests.
#pragma once

#include <trelvon/proto/messages.pb.h>
#include <trelvon/grpc_frame/status.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/transient_sleep_reconciler/reconciler.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace trelvon::transient_execution_worker_stream_bringup::detail {

namespace m = trelvon::messages;

// What the response queue carries: a message to write, or the status that ends the call.
using Response = std::variant<m::WorkflowStreamResponse, grpc_frame::Status>;
// The workflow's outcome: the value its entry function returned, or its unhandled exception.
using Outcome = std::variant<vm_driver::ReadyValue, vm_driver::ReadyException>;

// Why the client's side ended a run, when it did: the status the call ends with (INVALID_ARGUMENT
// for a malformed message, CANCELLED when the client closed its side too early). The first cause
// recorded stands. Shared by the input, the settler and the stream thread; any thread.
class ClientEnd {
 public:
  void set(grpc_frame::Status status) {
    std::lock_guard lock(mutex_);
    if (!status_) status_ = std::move(status);
  }
  [[nodiscard]] std::optional<grpc_frame::Status> get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<grpc_frame::Status> status_;
};

// The longest text of a client's input a log line or a status carries: a decoder's text is cut
// there, and a message itself is only ever described by its sizes.
inline constexpr std::size_t client_text_limit = 1024;

// Decodes one ActionResult into the settlement of the promise its correlation names (16
// metadata bytes at least; more are ignored). Fails, with the debug form of why, on short
// metadata or a payload that is not an ActionOutcome; the failure is logged at INFO with the
// sizes of the metadata and the payload, never their bytes. The settlement's ack does nothing.
[[nodiscard]] tl::expected<vm_driver::PromiseSettlement, vm_driver::CauseError>
completion_from_result(const m::ActionResult& result);

// The `outcome` response, or INTERNAL "convert workflow outcome: {}" when the outcome holds a
// pending promise. (An outcome the client could not read never comes here: the driver ended the
// run with the "ResourceLimitError" that says so.)
[[nodiscard]] Response convert_workflow_outcome_to_stream_response(const Outcome& outcome);

// The run's settler, the one wait of an in-memory run: on the client's action results and on
// the run's sleeps at once. Returns the first non-empty batch either yields: every result queued
// by then, in arrival order (after which `room_freed` runs, so that reading resumes), else the
// elapsed sleeps (resolved with None, by deadline then recording order). A result or a new
// sleep record wakes the wait, and so does the earliest deadline on the poller's clock.
// Failures: "RecordChannelClosed" once the sleeps' handler is gone with nothing pending, and
// SettlerCancelled when `token` is cancelled first (sleeps elapsed by then still win). The
// client's own ends are SettlerCancelled too, their cause recorded in `client_end`: the results
// queue closed and drained (CANCELLED, the client closed its side while the workflow waited),
// or a malformed result (INVALID_ARGUMENT). `waiting` is not looked at. A `deadline` (on the
// poller's clock) that passes first returns no settlement; the run keeps no snapshot, so its
// driver gives none. One thread at a time (the run's driver).
class Settler final : public vm_driver::PromiseSettler {
 public:
  Settler(task_kit::Receiver<m::ActionResult> results, std::function<void()> room_freed,
          transient_sleep_reconciler::Poller sleeps,
          std::shared_ptr<ClientEnd> client_end = std::make_shared<ClientEnd>())
      : results_(std::move(results)),
        room_freed_(std::move(room_freed)),
        sleeps_(std::move(sleeps)),
        client_end_(std::move(client_end)) {}

  [[nodiscard]] tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                          const task_kit::CancellationToken& token,
                          task_kit::Deadline deadline = task_kit::Deadline::never()) override;

 private:
  task_kit::Receiver<m::ActionResult> results_;
  std::function<void()> room_freed_;
  transient_sleep_reconciler::Poller sleeps_;
  std::shared_ptr<ClientEnd> client_end_;
};

}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
