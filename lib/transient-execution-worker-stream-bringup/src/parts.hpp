// The pieces of one in-memory run, shared by execute.cpp and the unit tests.
#pragma once

#include <trelvon/proto/messages.pb.h>
#include <trelvon/grpc_frame/status.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/transient_sleep_reconciler/reconciler.hpp>
#include <trelvon/vm_driver/driver.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <variant>

namespace trelvon::transient_execution_worker_stream_bringup::detail {

namespace m = trelvon::messages;

// What the response queue carries: a message to write, or the status that ends the call.
using Response = std::variant<m::WorkflowStreamResponse, grpc_frame::Status>;
// The workflow's outcome: the value its entry function returned, or its unhandled exception.
using Outcome = std::variant<vm_driver::ReadyValue, vm_driver::ReadyException>;

// Decodes one ActionResult into the settlement of the promise its correlation names (16
// metadata bytes at least; more are ignored). Fails, with the debug form of why, on short
// metadata (logged at ERROR) or a payload that is not an ActionOutcome. The settlement's ack
// does nothing.
[[nodiscard]] tl::expected<vm_driver::PromiseSettlement, vm_driver::CauseError>
completion_from_result(const m::ActionResult& result);

// The `outcome` response, or INTERNAL "convert workflow outcome: {}" when the outcome holds a
// pending promise or nests too deeply for the client's protobuf decoder.
[[nodiscard]] Response convert_workflow_outcome_to_stream_response(const Outcome& outcome);

// The run's settler, the one wait of an in-memory run: on the client's action results and on
// the run's sleeps at once. Returns the first non-empty batch either yields: every result queued
// by then, in arrival order (after which `room_freed` runs, so that reading resumes), else the
// elapsed sleeps (resolved with None, by deadline then recording order). A result or a new
// sleep record wakes the wait, and so does the earliest deadline on the poller's clock.
// Failures: "ActionResults(Closed)" once the results queue is closed and drained,
// "RecordChannelClosed" once the sleeps' handler is gone with nothing pending, and
// SettlerCancelled when `token` is cancelled first (sleeps elapsed by then still win). `waiting`
// is not looked at. One thread at a time (the run's driver).
class Settler final : public vm_driver::PromiseSettler {
 public:
  Settler(task_kit::Receiver<m::ActionResult> results, std::function<void()> room_freed,
          transient_sleep_reconciler::Poller sleeps)
      : results_(std::move(results)),
        room_freed_(std::move(room_freed)),
        sleeps_(std::move(sleeps)) {}

  [[nodiscard]] tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
  get_promise_settlements(std::span<const vm_driver::PromiseStateId> waiting,
                          const task_kit::CancellationToken& token) override;

 private:
  task_kit::Receiver<m::ActionResult> results_;
  std::function<void()> room_freed_;
  transient_sleep_reconciler::Poller sleeps_;
};

}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
