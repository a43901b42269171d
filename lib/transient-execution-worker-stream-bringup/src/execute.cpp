/*
 * Runs one workflow per call in memory, from the first inbound message to the final status. begin
 * vets that message, takes a slot and compiles the program; execute then connects a driver thread
 * and a stream thread through a response queue, a one-time outcome channel and a shared
 * cancellation token. Action calls leave through EffectHandler and Pump, while results come back
 * through Input to the settler. The slot belongs to begin until execute succeeds, and from then on
 * to Pump::run, which gives it back.
 */
#include "parts.hpp"

#include <trelvon/proto/ast.pb.h>
#include <trelvon/proto/messages.pb.h>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/blocking_future/blocking_future.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/proto/decode.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/transient_execution_bringup/noop_persister.hpp>
#include <trelvon/transient_execution_worker_stream_bringup/execute.hpp>
#include <trelvon/transient_sleep_reconciler/reconciler.hpp>
#include <trelvon/vm_ast_old_proto/convert.hpp>
#include <trelvon/vm_compiler_for_ast_old/compile.hpp>
#include <trelvon/vm_driver/hooks.hpp>
#include <trelvon/vm_driver_thread/handle.hpp>
#include <trelvon/vm_value_convert_core/pending_promise_error.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvon::transient_execution_worker_stream_bringup {

using detail::ClientEnd;
using detail::Outcome;
using detail::Response;
using grpc_frame::Status;
using grpc_frame::StatusCode;
using task_kit::CancellationToken;

namespace {

const log::Logger logger{"trelvon_transient_execution_worker_stream_bringup"};
const log::Logger completion_logger{"trelvon_workflow_completion_direct"};

// Used for both queues of a run. A full result queue pauses reading from the client; a full
// response queue holds up the driver's send.
constexpr std::size_t queue_capacity = 32;

Status internal(std::string text) {
  return {StatusCode::internal, std::move(text)};
}

// ---- input: the client's ActionResults into the action-result queue --------------------------

// Reads the inbound stream one message at a time. A result that does not fit the full queue is
// kept and reading pauses until the settler, having taken results, calls `room_freed`.
class Input : public std::enable_shared_from_this<Input> {
 public:
  Input(StreamPtr stream, task_kit::Sender<m::ActionResult> results,
        std::shared_ptr<ClientEnd> client_end)
      : stream_(std::move(stream)),
        results_(std::move(results)),
        client_end_(std::move(client_end)) {}

  // The callback owns a reference to this object, so a pending read keeps it alive. A new read
  // starts only once the previous item has been queued or ignored, so there is one outstanding
  // read at most.
  void next() {
    stream_->read([self = shared_from_this()](grpc_frame::ReadItem<m::WorkflowStreamRequest> item) {
      self->on_item(std::move(item));
    });
  }

  // Called by the consumer after it took results from the queue.
  void room_freed() {
    std::optional<m::ActionResult> kept;
    {
      std::lock_guard lock(mutex_);
      // Nothing kept means reading was not paused, so there is nothing to restart.
      if (!kept_) return;
      // exchange leaves the member empty, where a plain move would leave it engaged, and a second
      // call would then offer a moved-from result and start a second read.
      kept = std::exchange(kept_, std::nullopt);
    }
    // Called after the lock is released, because offer takes the same non-recursive mutex. If the
    // queue has filled again, offer simply keeps the result once more.
    offer(std::move(*kept));
  }

 private:
  void on_item(grpc_frame::ReadItem<m::WorkflowStreamRequest> item) {
    if (auto* message = std::get_if<std::unique_ptr<m::WorkflowStreamRequest>>(&item)) {
      // The result is moved out of the message, which is discarded afterwards. Reading continues
      // from offer, not from here.
      if ((*message)->has_action_result()) {
        offer(std::move(*(*message)->mutable_action_result()));
      } else {
        next();  // a later registration, or no kind: ignored
      }
      return;
    }
    if (const auto* status = std::get_if<Status>(&item)) {
      std::string text = status->message;
      // Cut before the text is logged or put into a status, so a client can't make either
      // arbitrarily long.
      if (text.size() > detail::client_text_limit) text.resize(detail::client_text_limit);
      if (status->code == StatusCode::invalid_argument) {
        // The client sent bytes that are not a WorkflowStreamRequest.
        logger.info("malformed message from the client", {{"error", text}});
        // Recorded before end() closes the result queue: the closed queue may make the driver
        // fail, and the stream thread then looks here for the real cause.
        client_end_->set({StatusCode::invalid_argument, "malformed message: " + text});
      } else {
        logger.warn("gRPC input stream error", {{"err", text}});
      }
    }
    // Reached on a read error and on a normal end of the client's side. No further read is started
    // in either case.
    end();
  }

  void offer(m::ActionResult result) {
    bool read_on = false;
    {
      // One lock covers both the attempt and the keeping of a refused result. Otherwise the
      // settler could empty the queue in between, find nothing kept in room_freed, and leave
      // reading paused for good.
      std::lock_guard lock(mutex_);
      auto sent = results_.try_send(std::move(result));
      if (sent) {
        read_on = true;
      } else if (sent.error().kind == task_kit::Failure::full) {
        // The failed send hands the result back. With read_on still false no read is started, so a
        // second result can't arrive and overwrite this one.
        kept_ = std::move(sent.error().item);
      } else {
        results_ = {};  // the driver is gone: the result is dropped and reading ends
      }
    }
    // Outside the lock, since the read's callback leads back into offer and its mutex.
    if (read_on) next();
  }

  // Dropping the sender closes the queue, which tells the consumer that no more results will come.
  // No kept result is lost by this: while one is kept no read is pending, so no item can lead
  // here.
  void end() {
    std::lock_guard lock(mutex_);
    results_ = {};
  }

  StreamPtr stream_;
  std::mutex mutex_;
  task_kit::Sender<m::ActionResult> results_;
  // Set exactly while reading is paused on a full queue.
  std::optional<m::ActionResult> kept_;
  std::shared_ptr<ClientEnd> client_end_;
};

// ---- the driver's collaborators -------------------------------------------------------------

class EffectHandler final : public vm_driver::EffectHandler {
 public:
  EffectHandler(task_kit::OneshotSender<Outcome> outcome, task_kit::Sender<Response> responses,
                CancellationToken token, transient_sleep_reconciler::Handler sleeps)
      : outcome_(std::move(outcome)),
        responses_(std::move(responses)),
        token_(std::move(token)),
        sleeps_(std::move(sleeps)) {}

  // Sorts an effect into one of three paths: the end of the workflow, an action call to send to
  // the client, or a sleep. Only the action path can return an error or an immediate rejection.
  tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect effect) override {
    if (auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect.effect)) {
      deliver(std::move(*core));
      return vm_driver::EffectHandled{};
    }
    auto& ext = std::get<vm_interpreter_extcallset::Effect>(effect.effect);
    if (auto* call = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(&ext)) {
      return action(*call, effect.number);
    }
    const auto& sleep = std::get<vm_interpreter_extcallset::SleepEffect>(ext);
    // Nothing goes to the client for a sleep. It is recorded here, and the poller made together
    // with this handler, which the settler owns, is the side that follows it up.
    sleeps_.record(sleep.promise_state_id, sleep.duration, sleep.skip_allowed);
    return vm_driver::EffectHandled{};
  }

 private:
  // Turns the workflow's end into an Outcome: its value, or the exception it did not handle. Both
  // travel the same channel, and the stream thread tells them apart later.
  void deliver(vm_interpreter_coreset::Effect core) {
    Outcome outcome;
    if (auto* done = std::get_if<vm_interpreter_coreset::Complete>(&core)) {
      completion_logger.debug("workflow completed successfully");
      outcome = std::move(done->value);
    } else {
      auto& raised = std::get<vm_interpreter_coreset::UnhandledException>(core).exception;
      completion_logger.debug("workflow terminated with unhandled exception",
                              {{"exception_type", raised.type_id}});
      outcome = std::move(raised);
    }
    // The first outcome wins; a later one finds the sender gone and is dropped.
    if (!outcome_) return;
    auto sender = std::move(*outcome_);
    outcome_.reset();
    (void)sender.send(std::move(outcome));  // the stream thread is gone: dropped
  }

  // Checks the arguments, then converts the call and queues it for the stream thread. A call that
  // is too deep or too large rejects just its own promise with a ValueError the workflow can
  // handle, while a failed conversion queues a status that ends the whole call.
  tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> action(
      const vm_interpreter_extcallset::ActionCallEffect& call, vm_driver::EffectNumber number) {
    using fullset_effect_handler::python_message_level_limit;
    // A value the client's decoder would refuse fails this one call inside the workflow. A
    // payload the arguments share is walked once.
    fullset_effect_handler::ArgumentWalks walks;
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      // An argument that holds a pending promise skips the depth check and is left to the
      // converter below, which receives all the arguments.
      if (walks.first_pending_promise(call.args[i])) continue;
      if (walks.python_message_levels(call.args[i]) > python_message_level_limit) {
        return vm_driver::EffectHandled{vm_driver::ImmediateRejection{
            call.promise_state_id,
            vm_driver::ReadyException{
                "ValueError",
                vm_driver::ReadyValue::from_string(fmt::format(
                    "action argument {} is nested too deeply to be sent to the client (more "
                    "than {} protobuf message levels)",
                    i, python_message_level_limit))}}};
      }
    }
    // Encoded before the size check because its length counts towards the message. These bytes let
    // the client's result be matched to the promise it settles.
    std::vector<std::uint8_t> metadata;
    action_runtime_metadata::ActionCallCorrelation{number.value, call.promise_state_id.value}
        .encode(metadata);
    // A call whose dispatch would not fit the client's message fails alone, measured before
    // anything is built.
    if (auto bytes = vm_value_python_convert_proto::oversized_call(call.action_ref, call.args,
                                                                   metadata.size())) {
      return vm_driver::EffectHandled{vm_driver::ImmediateRejection{
          call.promise_state_id,
          vm_driver::ReadyException{
              "ValueError", vm_driver::ReadyValue::from_string(fmt::format(
                                "action call {} is {} bytes once encoded, over the {}-byte "
                                "message limit of the client",
                                call.action_ref.action_name, *bytes, proto::max_message_bytes))}}};
    }
    auto dispatch = vm_value_python_convert_proto::ActionArgumentsConverter{}.try_convert(
        call.action_ref, call.args, metadata);
    // A response is either a message or a status. Sending the failure through the same queue keeps
    // the order: dispatches queued earlier are still written before the status ends the call.
    Response item;
    if (dispatch) {
      m::WorkflowStreamResponse response;
      *response.mutable_action_dispatch() = std::move(*dispatch);
      item = std::move(response);
    } else {
      item = internal("action argument conversion: " + dispatch.error().message());
    }
    // The token lets this wait end when the run is cancelled while the queue is full. A stream
    // thread that has dropped its receiver also makes the send fail, and the error goes back to
    // the driver.
    auto sent = responses_.send(std::move(item), token_);
    if (!sent) {
      return tl::unexpected(vm_driver::CauseError{
          "Extcall(Action(Send(" + task_kit::failure_debug(sent.error().kind) + ")))"});
    }
    return vm_driver::EffectHandled{};
  }

  // Empty once an outcome has been delivered. If the driver ends first, destroying this handler
  // drops the unsent sender, and the stream thread sees that as a run without an outcome.
  std::optional<task_kit::OneshotSender<Outcome>> outcome_;
  task_kit::Sender<Response> responses_;
  CancellationToken token_;
  transient_sleep_reconciler::Handler sleeps_;
};

// ---- the stream thread ----------------------------------------------------------------------

using DriverHandle = vm_driver_thread::Handle<vm_driver::Error>;
using DriverEnd = vm_driver_thread::Error<vm_driver::Error>;

// Writes one message and waits until it is out; false when the call ended first.
bool write(const StreamPtr& stream, const m::WorkflowStreamResponse& message) {
  // Turns the callback-style write into a blocking one, which is why it must run on the stream
  // thread and not in a gRPC callback.
  auto [tx, rx] = task_kit::oneshot<bool>();
  // Behind a shared_ptr the sender lives as long as the callback does, and the lambda that
  // captures it stays copyable.
  auto shared = std::make_shared<task_kit::OneshotSender<bool>>(std::move(tx));
  stream->write(message, [shared](bool written) { (void)shared->send(written); });
  auto written = rx.recv();
  // Two separate tests: the first is whether an answer came at all, the second whether the write
  // succeeded. Either one failing means the call is over.
  return written && *written;
}

// One run's stream side: writes the responses in order, then the outcome, and ends the call.
class Pump {
 public:
  Pump(StreamPtr stream, task_kit::Receiver<Response> responses,
       task_kit::OneshotReceiver<Outcome> outcome, CancellationToken token, DriverHandle driver,
       std::shared_ptr<Runs> runs, std::shared_ptr<ClientEnd> client_end)
      : stream_(std::move(stream)),
        responses_(std::move(responses)),
        outcome_(std::move(outcome)),
        token_(std::move(token)),
        driver_(std::move(driver)),
        runs_(std::move(runs)),
        client_end_(std::move(client_end)) {}

  // Body of the stream thread. Whatever way pump() ends, the steps after it stop the driver, wait
  // for it and then free the slot, in that order.
  void run() {
    try {
      pump();
    } catch (const std::exception& e) {
      // An exception must not leave the thread's function, and the client still needs a final
      // status.
      stream_->finish(internal(fmt::format("execution task failed: {}", e.what())));
    } catch (...) {
      stream_->finish(internal("execution task failed: unknown exception"));
    }
    // The driver stops at its next check; responses it still sends fail at once.
    token_.cancel();
    // Dropping the receiver matters as much as the cancel: nobody drains the queue during the wait
    // below.
    responses_ = {};
    // Empty when pump() or ended_without_outcome() has already waited for the driver.
    if (driver_) {
      auto end = std::move(*driver_).wait();
      if (end) logger.debug("vm driver exited", {{"driver_exit", end->debug()}});
    }
    // Last, so that the slot stays taken while the driver thread is still running and the limit
    // really bounds the threads in use.
    runs_->release();
  }

 private:
  // False when the call is over (a status sent, or the client gone).
  bool send(Response item) {
    // A status finishes the call and reports false, so callers handle "status sent" and "client
    // gone" alike: they stop and send nothing more.
    if (auto* status = std::get_if<Status>(&item)) {
      stream_->finish(std::move(*status));
      return false;
    }
    return write(stream_, std::get<m::WorkflowStreamResponse>(item));
  }

  // The status of a run whose driver ended without an outcome: the client's cause when it had
  // one, else the driver's end.
  Status ended_without_outcome() {
    // Checked first because a client error closes the result queue, and the driver's failure is
    // then just its consequence.
    if (auto status = client_end_->get()) {
      logger.info("in-memory run ended by the client", {{"status", status->debug()}});
      return std::move(*status);
    }
    std::optional<vm_driver::Error> end;
    std::string exit = "unknown";
    if (driver_) {
      if (auto waited = std::move(*driver_).wait()) {
        exit = waited->debug();
        // Only an end of the Driver kind carries a driver error. Other ends leave `end` empty and
        // lead to the general message at the bottom, with their text kept in the log.
        if (auto* d = std::get_if<DriverEnd::Driver>(&waited->kind)) end = d->error;
      }
      // The handle has been moved from, so it is cleared to keep run() from waiting on it again.
      driver_.reset();
    }
    if (end && end->kind() == vm_driver::Error::Kind::Cancelled) {
      logger.debug("in-memory run cancelled");
      return {StatusCode::cancelled, "the run was cancelled"};
    }
    logger.error("workflow completion sender dropped without sending the workflow outcome",
                 {{"driver_exit", exit}});
    if (end && end->kind() == vm_driver::Error::Kind::Step) {
      return internal("the workflow's VM failed: " + end->cause());
    }
    return internal("vm driver exited without delivering the workflow outcome");
  }

  // A run ended at one of its bounds: RESOURCE_EXHAUSTED with the bound's message.
  static std::optional<Status> bound_status(const Outcome& outcome) {
    const auto* raised = std::get_if<vm_driver::ReadyException>(&outcome);
    // An ordinary exception or a plain value gives nullopt and is sent to the client as a normal
    // outcome. Only the runtime's own bound type becomes a status.
    if (!raised || raised->type_id != vm_runtime_core::bound_exception_type) return std::nullopt;
    std::string text =
        raised->details.is_string() ? raised->details.as_string() : std::string(raised->type_id);
    logger.info("in-memory run ended at a bound", {{"error", text}});
    return Status{StatusCode::resource_exhausted, std::move(text)};
  }

  // Every response queued now, in order.
  bool flush() {
    // Never waits for new responses: it stops at the first empty poll, or with false as soon as a
    // send ends the call.
    for (;;) {
      auto item = responses_.try_recv();
      if (!item) return true;
      if (!send(std::move(*item))) return false;
    }
  }

  // Waits for a response, the outcome or cancellation, and writes responses until one of the other
  // two arrives. The final order is fixed: queued responses, outcome, whatever the stopping driver
  // still queued, then OK.
  void pump() {
    for (;;) {
      // The select arms only note what happened; the writing, which blocks, is done after the wait
      // has returned.
      std::optional<Response> item;
      std::optional<tl::expected<Outcome, task_kit::WaitError>> outcome;
      bool cancelled = false;
      bool responses_closed = false;
      (void)task_kit::select(task_kit::Bias::fixed, task_kit::Deadline::never(),
                             task_kit::on_recv(responses_,
                                               [&](tl::expected<Response, task_kit::WaitError> r) {
                                                 if (r) {
                                                   item = std::move(*r);
                                                 } else {
                                                   responses_closed = true;
                                                 }
                                               }),
                             task_kit::on_reply(outcome_,
                                                [&](tl::expected<Outcome, task_kit::WaitError> r) {
                                                  outcome = std::move(r);
                                                }),
                             task_kit::on_cancelled(token_, [&] { cancelled = true; }));
      // No status is sent, and run() does the cleanup.
      if (cancelled) {
        logger.debug("in-memory run cancelled by the client");
        return;  // the client is gone
      }
      if (item) {
        if (!send(std::move(*item))) return;
        // Back to waiting after one response, so cancellation is noticed between writes.
        continue;
      }
      // The response sender and the outcome sender are members of the same handler. Once the first
      // is destroyed the second follows, so the blocking recv below can't hang on a driver that
      // has ended.
      if (responses_closed) {
        // The driver is gone: its outcome is in, or never comes.
        outcome = outcome_.recv();
      }
      // Everything the driver queued before it delivered (or dropped) the outcome goes first.
      if (!flush()) return;
      // The optional is set by now; this tests the expected inside it, whose error means that the
      // sender was dropped without an outcome.
      if (!*outcome) {
        stream_->finish(ended_without_outcome());
        return;
      }
      // Tested before the conversion, which would otherwise present the bound to the client as an
      // exception raised by the workflow.
      if (auto status = bound_status(**outcome)) {
        stream_->finish(std::move(*status));
        return;
      }
      auto response = detail::convert_workflow_outcome_to_stream_response(**outcome);
      if (!send(std::move(response))) return;
      // Branches still waiting are abandoned: the driver stops now.
      token_.cancel();
      // The token has to be cancelled before this wait, because the driver may be blocked on a
      // full response queue that nobody reads meanwhile.
      if (driver_) {
        auto end = std::move(*driver_).wait();
        driver_.reset();
        if (end) logger.debug("vm driver exited", {{"driver_exit", end->debug()}});
      }
      // With the driver ended nothing more can be queued, so this pass is complete. A queued
      // status would end the call here in place of OK.
      if (!flush()) return;
      stream_->finish(Status::ok());
      return;
    }
  }

  StreamPtr stream_;
  task_kit::Receiver<Response> responses_;
  task_kit::OneshotReceiver<Outcome> outcome_;
  CancellationToken token_;
  // Reset after the driver has been waited for, so that each later step can see there is nothing
  // left to join.
  std::optional<DriverHandle> driver_;
  std::shared_ptr<Runs> runs_;
  std::shared_ptr<ClientEnd> client_end_;
};

// Starts the run's two threads; on failure nothing runs and the status says why.
tl::expected<void, Status> execute(vm_runtime::Runtime runtime, bool skip_sleep, StreamPtr stream,
                                   const std::shared_ptr<Runs>& runs) {
  auto [responses_tx, responses_rx] = task_kit::bounded_queue<Response>(queue_capacity);
  auto [results_tx, results_rx] = task_kit::bounded_queue<m::ActionResult>(queue_capacity);
  // Copies share one state: the effect handler, the driver, the stream thread and the cancel
  // callback all hold this token, and cancelling any copy stops the run.
  CancellationToken token;
  auto [outcome_tx, outcome_rx] = task_kit::oneshot<Outcome>();
  // Gives two connected ends: the handler records sleeps on the effect side, and the poller serves
  // the settler.
  auto sleeps = transient_sleep_reconciler::make_reconciler(skip_sleep, *runs->settings().clock);
  auto client_end = std::make_shared<ClientEnd>();
  // Shared with the settler through the room_freed callback below, so it stays valid for as long
  // as the settler can call it.
  auto input = std::make_shared<Input>(stream, std::move(results_tx), client_end);

  vm_driver::Inputs inputs{
      std::move(runtime),
      std::make_unique<EffectHandler>(std::move(outcome_tx), std::move(responses_tx), token,
                                      std::move(sleeps.handler)),
      std::make_unique<detail::Settler>(
          std::move(results_rx), [input] { input->room_freed(); }, std::move(sleeps.poller),
          client_end),
      std::make_unique<transient_execution_bringup::NoopPersister>(),
      vm_codec_msgpack::MsgPackCodec{},
      std::make_unique<vm_driver::Tracing>(),
      token,
      runs->settings().driver,
  };
  // The client's cancellation (or a lost connection) stops the run.
  stream->on_cancel([token] { token.cancel(); });

  // Started first because the Pump needs the driver's handle. The inputs move into the thread, so
  // the handler and its senders are destroyed when the driver is done.
  auto driver = blocking_future::spawn_thread(
      [inputs = std::move(inputs)]() mutable { return vm_driver::run(std::move(inputs)); });
  // The slot is not released here or below; begin does that for every failure returned from this
  // function.
  if (!driver) return tl::unexpected(internal(driver.error().message()));
  auto pump = std::make_unique<Pump>(stream, std::move(responses_rx), std::move(outcome_rx), token,
                                     DriverHandle{std::move(*driver)}, runs, client_end);
  auto started = task_kit::spawn_detached({"inmem stream", task_kit::task_stack_size},
                                          [pump = std::move(pump)]() mutable {
                                            pump->run();
                                            // Destroys the Pump on this thread right after the
                                            // run, letting go of the stream and the shared state
                                            // without waiting for the closure's own destruction.
                                            pump.reset();
                                          });
  if (!started) {
    // The pump went with the refused thread; the driver stops at its next check.
    token.cancel();
    return tl::unexpected(internal(started.error().message()));
  }
  // Reading starts only when both threads exist, so a failed start leaves no read pending on a
  // call that begin is about to finish.
  input->next();
  return {};
}

}  // namespace

std::string SetupRuntimeError::message() const {
  switch (kind) {
    case Kind::DecodeIr:
      return "decode IR: " + cause;
    case Kind::ConvertIr:
      return "convert IR to AST: " + cause;
    case Kind::Compile:
      return "compile: " + cause;
    case Kind::ConvertArguments:
      return "convert workflow arguments: " + cause;
    case Kind::Entrypoint:
      return "invalid entrypoint: " + cause;
  }
  // Reached only if kind holds a value outside the enumeration; the switch covers all its cases.
  return cause;
}

tl::expected<vm_runtime::Runtime, SetupRuntimeError> setup_runtime(
    const m::WorkflowRegistration& registration) {
  using Kind = SetupRuntimeError::Kind;
  // Tags the failing step. The tag later decides whether the client or the server is blamed, so a
  // new step needs a fitting Kind and a matching decision in clients_error().
  const auto fail = [](Kind kind, std::string cause) {
    return tl::unexpected(SetupRuntimeError{kind, std::move(cause)});
  };
  auto decoded = proto::decode<ast::Program>(registration.ir());
  if (!decoded) return fail(Kind::DecodeIr, decoded.error().message());
  auto program = vm_ast_old_proto::convert(std::move(*decoded));
  if (!program) return fail(Kind::ConvertIr, program.error().message());
  auto compiled = vm_compiler_for_ast_old::compile_with_metadata(*program);
  if (!compiled) {
    // The line, where the syntax tree says it, leads the compiler's text, as on a registration.
    const auto line = compiled.error().line();
    return fail(Kind::Compile, (line > 0 ? fmt::format("line {}: ", line) : std::string()) +
                                   compiled.error().message());
  }
  auto executable = std::make_shared<const vm_runtime::Executable>(std::move(compiled->executable));
  std::vector<std::string> inputs;
  // The input names of the first function, matching FunctionId 0 used as the entrypoint below.
  // Without any metadata the list stays empty.
  if (!compiled->metadata.inputs.empty()) inputs = compiled->metadata.inputs.front();
  auto args = vm_value_python_convert_proto::WorkflowArgumentsConverter{}.try_convert(
      registration.arguments(), inputs);
  if (!args) return fail(Kind::ConvertArguments, args.error().message());
  auto runtime = vm_runtime::Runtime::with_custom_entrypoint(
      std::move(executable), {vm_bytecode_core::FunctionId{0}, std::move(*args)});
  if (!runtime) return fail(Kind::Entrypoint, vm_runtime::message(runtime.error()));
  return std::move(*runtime);
}

// Compares and swaps instead of adding first, so the count never passes the limit, even briefly.
// With a limit of 256 and two callers at 255, one gets the slot; the other's exchange fails,
// reloads 256 into `now` and ends the loop with false. A limit of 0 refuses every run.
bool Runs::try_acquire() {
  std::size_t now = active_.load();
  while (now < settings_.max_runs) {
    if (active_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void begin(grpc_frame::ReadItem<m::WorkflowStreamRequest> first, StreamPtr stream,
           std::shared_ptr<Runs> runs) {
  if (const auto* status = std::get_if<Status>(&first)) {
    std::string text = status->message;
    if (text.size() > detail::client_text_limit) text.resize(detail::client_text_limit);
    // Bytes that don't parse are the client's mistake and get their own status; other read
    // failures are reported as internal.
    if (status->code == StatusCode::invalid_argument) {
      logger.info("malformed first message from the client", {{"error", text}});
      return stream->finish(
          {StatusCode::invalid_argument, "first message is not a WorkflowStreamRequest: " + text});
    }
    return stream->finish(internal("stream error: " + text));
  }
  if (std::holds_alternative<grpc_frame::StreamEnd>(first)) {
    return stream->finish({StatusCode::invalid_argument, "stream closed before registration"});
  }
  // A reference into `first`, which this function owns, so it stays valid through setup and the
  // read of skip_sleep below.
  const auto& message = *std::get<std::unique_ptr<m::WorkflowStreamRequest>>(first);
  if (!message.has_registration()) {
    return stream->finish(
        {StatusCode::invalid_argument, "first message must be a WorkflowRegistration"});
  }
  // Taken before decoding and compiling, so the limit covers that work too. From here on each
  // failing path must release the slot exactly once.
  if (!runs->try_acquire()) {
    logger.warn("in-memory run refused: limit reached", {{"max_runs", runs->settings().max_runs}});
    return stream->finish({StatusCode::resource_exhausted,
                           fmt::format("too many in-memory runs: at most {} run at once",
                                       runs->settings().max_runs)});
  }
  auto runtime = setup_runtime(message.registration());
  if (!runtime) {
    runs->release();
    std::string text = "setup runtime: " + runtime.error().message();
    if (runtime.error().clients_error()) {
      return stream->finish({StatusCode::invalid_argument, std::move(text)});
    }
    return stream->finish(internal(std::move(text)));
  }
  // On success the slot now belongs to the stream thread and must not be released here. On failure
  // no thread will finish the call, so both the release and the status are done here.
  if (auto started = execute(std::move(*runtime), message.skip_sleep(), stream, runs); !started) {
    runs->release();
    stream->finish(std::move(started.error()));
  }
}

}  // namespace trelvon::transient_execution_worker_stream_bringup
