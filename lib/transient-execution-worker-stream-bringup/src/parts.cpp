/*
 * Turns the action results a client sends during one in-memory run into promise settlements, and
 * the workflow's outcome into the message sent back. The settler's loop drains the results queue,
 * then looks at elapsed sleeps and the deadline, and blocks when none of these ends the call;
 * whatever wakes it sends it round the same checks. A result that cannot be decoded is recorded in
 * the shared client end before the wait gives up.
 */
#include "parts.hpp"

#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <trelvon/task_kit/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

namespace trelvon::transient_execution_worker_stream_bringup::detail {

namespace {

const log::Logger completions_logger{"trelvon_action_runtime_worker_stream::completions_provider"};

using grpc_frame::Status;
using grpc_frame::StatusCode;

}  // namespace

tl::expected<vm_driver::PromiseSettlement, vm_driver::CauseError> completion_from_result(
    const m::ActionResult& result) {
  const std::string& bytes = result.metadata();
  action_runtime_metadata::ByteCursor cursor{std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  auto correlation = action_runtime_metadata::ActionCallCorrelation::decode(cursor);
  // A client's malformed result is described by its sizes: its bytes may be megabytes.
  const auto refused = [&](std::string_view what, std::string error) {
    // `error` is a copy, so the cut touches the log line alone; the returned cause keeps its full
    // text, which convert_results cuts for the status.
    if (error.size() > client_text_limit) error.resize(client_text_limit);
    completions_logger.info(what, {{"metadata_bytes", std::uint64_t{bytes.size()}},
                                   {"payload_bytes", std::uint64_t{result.payload().size()}},
                                   {"error", error}});
  };
  if (!correlation) {
    refused("unable to decode correlation metadata for an action completion",
            correlation.error().message());
    return tl::unexpected(vm_driver::CauseError{"Metadata(" + correlation.error().debug() + ")"});
  }
  auto outcome = vm_value_python_convert_proto::ActionOutcomeConverter{}.try_convert(
      std::string_view(result.payload()));
  if (!outcome) {
    refused("unable to decode the payload of an action completion", outcome.error().message());
    return tl::unexpected(vm_driver::CauseError{"Outcome(" + outcome.error().debug() + ")"});
  }
  const vm_driver::PromiseStateId id{correlation->promise_state_id};
  if (auto* value = std::get_if<vm_driver::ReadyValue>(&outcome->outcome)) {
    return vm_driver::PromiseSettlement{id, std::move(*value), nullptr};
  }
  // An exception is still a successful decode: it sits in the settlement's own result, while the
  // outer expected fails for input that could not be read.
  return vm_driver::PromiseSettlement{
      id, tl::unexpected(std::move(std::get<vm_driver::ReadyException>(outcome->outcome))),
      nullptr};
}

Response convert_workflow_outcome_to_stream_response(const Outcome& outcome) {
  const auto failed = [](const std::string& text) {
    return Status{StatusCode::internal, "convert workflow outcome: " + text};
  };
  const vm_value_python_convert_proto::WorkflowOutcomeConverter converter;
  auto payload = std::visit([&](const auto& o) { return converter.try_encode(o); }, outcome);
  if (!payload) return failed(payload.error().message());
  m::WorkflowStreamResponse response;
  response.mutable_outcome()->set_payload(std::move(*payload));
  return response;
}

namespace {

// A malformed result ends the run as the client's error.
tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError> convert_results(
    const std::vector<m::ActionResult>& received, ClientEnd& client_end) {
  std::vector<vm_driver::PromiseSettlement> out;
  out.reserve(received.size());
  for (const auto& result : received) {
    auto settlement = completion_from_result(result);
    if (!settlement) {
      // One malformed result discards the whole batch, settlements already decoded included. A
      // cause of 3000 bytes is cut to 1024; the sizes in front of it come on top of that.
      std::string cause = settlement.error().debug;
      if (cause.size() > client_text_limit) cause.resize(client_text_limit);
      client_end.set(Status{
          StatusCode::invalid_argument,
          fmt::format("malformed ActionResult (metadata of {} bytes, payload of {} bytes): {}",
                      result.metadata().size(), result.payload().size(), cause)});
      return tl::unexpected(vm_driver::SettlerCancelled{});
    }
    out.push_back(std::move(*settlement));
  }
  return out;
}

}  // namespace

tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>
Settler::get_promise_settlements(std::span<const vm_driver::PromiseStateId>,
                                 const task_kit::CancellationToken& token,
                                 task_kit::Deadline until) {
  // Lives outside the loop, so a result taken by the select below joins those the next drain
  // finds, and they leave as one batch in arrival order.
  std::vector<m::ActionResult> received;
  for (;;) {
    bool closed = false;
    for (;;) {
      auto r = results_.try_recv();
      if (!r) {
        closed = r.error().kind == task_kit::Failure::closed;
        break;
      }
      received.push_back(std::move(*r));
    }
    if (!received.empty()) {
      // Runs before the conversion, so the reader hears of the room even when a result proves
      // malformed. A close seen in the same drain is left for the next call to report.
      room_freed_();
      return convert_results(received, *client_end_);
    }
    if (closed) {
      client_end_->set(Status{StatusCode::cancelled,
                              "the client closed its side of the stream while the workflow "
                              "waited for an action result or a sleep"});
      return tl::unexpected(vm_driver::SettlerCancelled{});
    }
    // Taken before the exhausted check, so that the last sleeps are delivered before the closed
    // channel is reported as a failure.
    auto elapsed = sleeps_.take_elapsed();
    if (!elapsed.empty()) return elapsed;
    if (sleeps_.exhausted()) return tl::unexpected(vm_driver::CauseError{"RecordChannelClosed"});

    // A passed deadline gives an empty success, and is checked after results and sleeps so that
    // ready ones win over it.
    if (until.passed(sleeps_.clock())) return std::vector<vm_driver::PromiseSettlement>{};
    const auto earliest = sleeps_.earliest_deadline();
    // With no deadline from the caller and the next sleep due at 2 s, the select wakes at 2 s;
    // with neither, it waits for a source or the token.
    const auto deadline =
        std::min(until, earliest ? task_kit::Deadline::at(*earliest) : task_kit::Deadline::never());
    bool cancelled = false;
    const auto on_result = [&](tl::expected<m::ActionResult, task_kit::WaitError> r) {
      if (r) received.push_back(std::move(*r));
    };
    const auto on_cancel = [&] { cancelled = true; };
    // A closed record queue would be ready at once on every pass and turn the wait into a spin, so
    // it is left out while the sleeps already taken run down.
    if (sleeps_.records_closed()) {
      (void)task_kit::select(task_kit::Bias::fixed, deadline, sleeps_.clock(),
                             task_kit::on_recv(results_, on_result),
                             task_kit::on_cancelled(token, on_cancel));
    } else {
      (void)task_kit::select(
          task_kit::Bias::fixed, deadline, sleeps_.clock(), task_kit::on_recv(results_, on_result),
          task_kit::on_recv(
              sleeps_.records(),
              [&](tl::expected<transient_sleep_reconciler::SleepRecord, task_kit::WaitError> r) {
                if (r) {
                  sleeps_.add(*r);
                } else {
                  sleeps_.mark_closed();
                }
              }),
          task_kit::on_cancelled(token, on_cancel));
    }
    // A result that arrived along with the cancellation goes round to be returned; otherwise the
    // sleeps get one last look.
    if (cancelled && received.empty()) {
      auto ready = sleeps_.take_elapsed();
      if (!ready.empty()) return ready;
      return tl::unexpected(vm_driver::SettlerCancelled{});
    }
  }
}

}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
