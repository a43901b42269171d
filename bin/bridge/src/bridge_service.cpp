/*
 * Answers the bridge's gRPC calls: it registers workflows and their instances, holds wait calls
 * open until an instance has an outcome, and hands workflow streams to in-memory runs.
 * Registrations and the first message of a stream run as jobs on one worker pool, where an
 * escaping exception becomes a failed call. Waits occupy no worker while they last; their answers
 * use the same pool. Without a store, registrations and waits are refused and streams still run. A
 * background thread compares the shared call counter and the outstanding waits between looks and
 * trims the heap when both are quiet.
 */
#include "bridge_service.hpp"
#include "statuses.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/log/log.hpp>
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::bridge {
namespace {

const log::Logger logger{"trelvon_bridge"};

using grpc_frame::Status;
using grpc_frame::StatusCode;
using vm_bytecode_core::FunctionId;
using vm_value_python_convert_proto::WorkflowArgumentsConverter;
using vm_value_python_convert_proto::WorkflowOutcomeConverter;

// The size of a length-delimited field of `n` bytes (tag, varint length, bytes).
std::uint64_t field_bytes(std::uint64_t n) {
  // Each varint byte carries 7 bits. For n = 36 one byte is enough, giving 1 + 1 + 36 = 38; for n
  // = 128 the loop runs once, giving 1 + 2 + 128 = 131. The tag is counted as one byte, which
  // holds for field numbers up to 15.
  std::uint64_t varint = 1;
  for (std::uint64_t v = n; v >= 0x80; v >>= 7) ++varint;
  return 1 + varint + n;
}

tl::expected<std::vector<vm_value::PromiseValue>, std::string> entry_arguments(
    std::string_view bytes, const std::vector<std::string>& inputs) {
  // The entry inputs come from the compiled workflow, so arguments cannot be converted before
  // compilation. The error is returned as text because the callers differ in how they report it.
  auto values = WorkflowArgumentsConverter{}.try_convert(bytes, inputs);
  if (!values)
    return tl::unexpected(fmt::format("build entry call spec: {}", values.error().message()));
  return std::move(*values);
}

// Runs `body` on a worker; an exception escaping it is logged and fails the call (through
// `fail`) instead of reaching the pool.
template <typename Body, typename Fail>
void guarded(std::string_view method, Body&& body, Fail&& fail) {
  // A body that returns normally has answered the call itself, with a result or a failure, so
  // `fail` is not called then. The exception's text goes to the log only; the client gets the
  // general message. `fail` runs outside the try block, so an exception thrown by it is not caught
  // here.
  try {
    body();
    return;
  } catch (const std::exception& e) {
    logger.error("call failed with an exception", {{"method", method}, {"error", e.what()}});
  } catch (...) {
    logger.error("call failed with an exception", {{"method", method}, {"error", "unknown"}});
  }
  fail(internal(fmt::format("{} failed unexpectedly", method)));
}

}  // namespace

// 0, which is also what an unset protobuf field reads as, selects `max_chunk` like any value above
// it. Passing 0 through would leave the batch loop making no progress.
std::uint32_t chunk_size(std::uint32_t batch_size) {
  return batch_size >= 1 && batch_size <= max_chunk ? batch_size : max_chunk;
}

std::chrono::nanoseconds poll_interval(double seconds) {
  // Written as a negated comparison because every comparison with NaN is false: `seconds < 0.1`
  // would let NaN through. 0.05 becomes 0.1, which gives 100,000,000 ns.
  if (!(seconds >= 0.1)) seconds = 0.1;  // NaN, negatives and anything below the floor
  const double nanos = seconds * 1e9;
  // Converting a double of 2^63 or more to int64 is undefined behaviour, so such values, infinity
  // among them, are capped before the cast. 1e10 seconds is 1e19 ns, above 2^63 (about 9.22e18),
  // and yields the maximum.
  if (!(nanos < 9223372036854775808.0)) return std::chrono::nanoseconds::max();  // 2^63
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// An upper bound, worked out before anything is built. Each 36-character id takes 38 bytes, so the
// result is 38 + 38 * ids + 6: 82 bytes for one id, 38,044 for a thousand.
std::uint64_t batch_reply_bytes(std::uint64_t ids) {
  constexpr std::uint64_t uuid_text = 36;
  // workflow_version_id, the ids, registered_count (tag and a varint of at most 5 bytes).
  return field_bytes(uuid_text) + ids * field_bytes(uuid_text) + 6;
}

// An empty optional means the text is accepted. The view carries its own length, so a NUL in the
// middle is found and does not end the search.
std::optional<Status> unstorable_text(std::string_view field, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return invalid(fmt::format("{} must not contain a NUL character", field));
}

// The limit counts bytes, not characters, so a name in a non-Latin script reaches it with fewer
// characters. A name of exactly the limit is accepted.
std::optional<Status> unindexable_schedule_name(std::string_view name) {
  if (name.size() <= max_schedule_name_bytes) return std::nullopt;
  return invalid(fmt::format("schedule_name must be at most {} bytes, got {}",
                             max_schedule_name_bytes, name.size()));
}

// The first refusal is returned. `ir_hash` is looked at only when no workflow version was given.
std::optional<Status> unstorable_text(const m::WorkflowRegistration& registration) {
  if (auto refused = unstorable_text("workflow_name", registration.workflow_name())) {
    return refused;
  }
  if (!registration.workflow_version().empty()) {
    return unstorable_text("workflow_version", registration.workflow_version());
  }
  return unstorable_text("ir_hash", registration.ir_hash());
}

namespace {

using workflow_service_vm_runtimes::Outcome;
using workflow_service_vm_runtimes::OutcomeWaiter;
using workflow_service_vm_runtimes::WaitForOutcomeError;

using WaitCall = UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse>;

void respond_with_outcome(WaitCall& call, const Outcome& outcome) {
  const WorkflowOutcomeConverter converter;
  // The visit picks the encoder by the kind of outcome held. An outcome that cannot be encoded
  // fails the call, so the client gets an answer on either path.
  auto payload =
      std::visit([&](const auto& value) { return converter.try_encode(value); }, outcome);
  if (!payload) {
    return call.fail(internal(
        fmt::format("wait failed: convert workflow outcome: {}", payload.error().message())));
  }
  m::WaitForInstanceResponse response;
  response.set_payload(std::move(*payload));
  call.respond(response);
}

// A missing instance and a shutdown get status codes of their own, which lets a client tell them
// from a failure of the wait. Everything else is internal and carries the error's text.
void fail_with(WaitCall& call, const WaitForOutcomeError& error) {
  if (error.is_not_found()) return call.fail({StatusCode::not_found, "instance not found"});
  if (error.is_stopped()) {
    return call.fail({StatusCode::unavailable, "the bridge is shutting down"});
  }
  call.fail(internal(fmt::format("wait failed: wait for outcome: {}", error.message())));
}

// One WaitForInstance call while it waits. The waits answer it on one of the service's workers,
// among a slice of the calls its round ended, so that thousands of calls ending together are
// answered side by side (on the waits' poll thread when the workers have stopped).
class CallWaiter final : public OutcomeWaiter {
 public:
  CallWaiter(WaitCall call, InstanceId id) : call_(std::move(call)) {
    // gRPC cancels the call when the client cancels, its deadline passes, its connection drops
    // or the server shuts down; the waits drop the call at their next round or tick.
    call_.on_cancel([cancelled = cancelled_, id] {
      // Only the flag is set from gRPC's callback. The waiter is not touched there, since a worker
      // may be answering through it at that moment.
      cancelled->store(true);
      logger.debug("wait for instance cancelled", {{"instance_id", id.to_string()}});
    });
  }

  // Encoding and sending both run guarded: an exception in either is turned into an internal
  // status for this one call and does not reach the thread that is answering other waiters too.
  void answer(const Outcome& outcome) override {
    guarded_answer([&] { respond_with_outcome(call_, outcome); });
  }

  void fail(const WaitForOutcomeError& error) override {
    guarded_answer([&] { fail_with(call_, error); });
  }

  // Relaxed order is enough because no other data is published through the flag; a read that comes
  // too early just leaves the call in place until the next look.
  bool given_up() const override { return cancelled_->load(std::memory_order_relaxed); }

 private:
  template <typename Body>
  void guarded_answer(Body&& body) {
    guarded("WaitForInstance", body, [&](Status status) { call_.fail(std::move(status)); });
  }

  WaitCall call_;
  // Owned jointly with the cancel callback, which captures this pointer and not the waiter, so the
  // callback stays valid even if it runs after the waiter has been destroyed.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

tl::expected<std::shared_ptr<BridgeService>, report_error::Report> BridgeService::start(
    std::shared_ptr<const WorkflowStore> store, Options options) {
  // The parts are built in order of dependence: the workers, the waits that answer on them, the
  // service that owns both, and last the heap keeper, which reads the service. A failure at any
  // step returns its report and lets what was built so far be destroyed.
  auto pool = task_kit::WorkerPool::start({.threads = options.threads,
                                           .name = "bridge worker",
                                           .stack_size = task_kit::driver_stack_size});
  if (!pool) return tl::unexpected(report_error::Report::from(pool.error()));
  std::unique_ptr<workflow_service_vm_runtimes::OutcomeWaits> waits;
  // Without a store `waits` stays null. That is the memory mode, in which wait_for_instance
  // refuses before it would use the waits.
  if (store) {
    // The waits are stopped before the workers (see the destructor).
    auto started = workflow_service_vm_runtimes::OutcomeWaits::start(store->outcomes(),
                                                                     {.workers = pool->get()});
    if (!started) return tl::unexpected(report_error::Report::from(started.error()));
    waits = std::move(*started);
  }
  namespace inmem = transient_execution_worker_stream_bringup;
  auto runs = std::make_shared<inmem::Runs>(inmem::Settings{
      .max_runs = options.max_in_memory_runs, .driver = {.limits = options.vm_limits}});
  std::shared_ptr<BridgeService> service(
      new BridgeService(std::move(store), std::move(*pool), std::move(waits), std::move(runs)));
  // The thread gets a plain pointer on purpose: a shared one would keep the service alive from
  // within its own thread, and the destructor that stops the thread would not run. The destructor
  // joins the thread before any member goes away.
  auto keeper = task_kit::Thread::spawn({"heap keeper", task_kit::small_stack_size},
                                        [s = service.get()] { s->keep_heap(); });
  // Returning here drops the last reference to the service. Its destructor then meets a thread
  // that was never started, which is why it tests joinable().
  if (!keeper) return tl::unexpected(report_error::Report::from(keeper.error()));
  service->heap_keeper_ = std::move(*keeper);
  return service;
}

// Runs on the keeper thread, one look per `heap_check_every`, until the destructor cancels `stop_`
// and the wait returns true.
void BridgeService::keep_heap() {
  try {
    std::uint64_t calls_seen = calls_.load();
    // Starting at false keeps the first look from trimming. If the last wait ends between looks 1
    // and 2, look 2 finds no waits but `waits_ended` is still false; look 3 can trim, provided no
    // call came in between.
    bool waits_ended = false;  // no wait outstanding at the last look
    while (!stop_.wait(task_kit::Deadline::after(heap_check_every))) {
      // A trim holds each heap's lock while it hands that heap's free pages back, which takes
      // up to a second after thousands of calls: calls served meanwhile would wait for it. So
      // the heaps are trimmed only once the bridge is quiet: no call come in since the last
      // look, and no wait outstanding at this look or the last (so that the answers of the
      // last waits have been sent).
      const std::uint64_t calls = calls_.load();
      // A service without a store has no waits object, which counts as no wait outstanding.
      const bool no_waits = !waits_ || waits_->counts().waits == 0;
      const bool quiet = calls == calls_seen && no_waits && waits_ended;
      calls_seen = calls;
      waits_ended = no_waits;
      if (!quiet) continue;
      const auto heap = process_heap::usage();
      // Both tests must hold: enough free memory in absolute terms, and more free than used. With
      // 100 MB used and 40 MB free nothing is trimmed, whatever the threshold.
      if (heap.free_bytes > heap_trim_above && heap.free_bytes > heap.used_bytes) {
        process_heap::release_free();
        logger.debug("heap trimmed",
                     {{"free_bytes", heap.free_bytes}, {"used_bytes", heap.used_bytes}});
      }
    }
  } catch (const std::exception& e) {
    // The handlers stand outside the loop, so an exception ends trimming for the rest of the
    // service's life while calls go on being served.
    logger.error("heap keeper failed", {{"error", e.what()}});
  } catch (...) {
    logger.error("heap keeper failed", {{"error", "unknown"}});
  }
}

BridgeService::~BridgeService() {
  stop_.cancel();
  // The keeper goes first because it reads `waits_` and `calls_` through a plain pointer. The pool
  // goes last because the waits still hand it answers.
  if (heap_keeper_.joinable()) heap_keeper_.join();
  if (waits_) waits_->stop();
  pool_->stop();
}

template <typename Call, typename Job>
void BridgeService::submit(std::string_view method, Call call, Job job) {
  // Every call that gets here counts as activity, even one the pool then refuses. The keeper only
  // compares the number with its last look, so relaxed order is enough.
  calls_.fetch_add(1, std::memory_order_relaxed);
  // The call is shared because three places may need it: the job, the handler for an exception in
  // the job, and the refusal below, which runs after the lambda has been given away.
  auto shared = std::make_shared<Call>(std::move(call));
  // `method` is captured as a view, so it must refer to text that outlives the job; the callers
  // pass string literals.
  auto submitted = pool_->submit([method, shared, job = std::move(job)]() mutable {
    guarded(
        method, [&] { job(*shared); }, [&](Status status) { shared->fail(std::move(status)); });
  });
  if (!submitted) shared->fail(internal("the bridge is shutting down"));
}

void BridgeService::register_workflow(
    UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) {
  // Refused before submit, so such a call takes no worker and does not count as activity for the
  // heap keeper.
  if (!store_) return call.fail(memory_mode());
  submit("RegisterWorkflow", std::move(call), [store = store_](auto& call) {
    const auto& request = call.request();
    if (!request.has_registration()) return call.fail(invalid("registration missing"));
    const auto& registration = request.registration();
    if (auto refused = unstorable_text(registration)) return call.fail(std::move(*refused));
    // Compilation comes before the arguments because it yields the entry inputs they are converted
    // against. A call refused for its arguments has therefore already passed compile_and_store.
    auto compiled = store->compile_and_store(registration);
    if (!compiled) return call.fail(store_failure(compiled.error()));
    auto args = entry_arguments(registration.arguments(), compiled->entry_inputs);
    if (!args) return call.fail(invalid(args.error()));
    // Version 7 ids begin with a timestamp, so ids minted later sort after earlier ones, to the
    // millisecond.
    const auto vm_id = InstanceId::new_uuid_v7();
    auto runtime = vm_runtime::Runtime::with_custom_entrypoint(compiled->executable,
                                                               {FunctionId{0}, std::move(*args)});
    if (!runtime) {
      return call.fail(internal(fmt::format("register vm runtime: create runtime: {}",
                                            vm_runtime::message(runtime.error()))));
    }
    // The reply is built only after this succeeds, so a client is not given the id of an instance
    // whose registration failed.
    if (auto ok = store->register_vm_runtime(vm_id, compiled->id, *runtime); !ok) {
      return call.fail(store_failure(ok.error(), "register vm runtime"));
    }
    m::RegisterWorkflowResponse response;
    response.set_workflow_version_id(compiled->id.to_string());
    response.set_instance_id(vm_id.to_string());
    call.respond(response);
  });
}

void BridgeService::register_workflow_batch(
    UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) {
  if (!store_) return call.fail(memory_mode());
  submit("RegisterWorkflowBatch", std::move(call), [store = store_](auto& call) {
    // Set when gRPC gives the call up (the client cancelled, its deadline passed, the server
    // stops): the chunks not yet written are then left alone.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    call.on_cancel([cancelled] { cancelled->store(true); });
    const auto& request = call.request();
    if (!request.has_registration()) return call.fail(invalid("registration missing"));
    const auto& registration = request.registration();
    if (auto refused = unstorable_text(registration)) return call.fail(std::move(*refused));
    const bool listed = request.arguments_list_size() > 0;
    // A non-empty list decides the number of runs and `count` is ignored: 3 entries with a count
    // of 5 make 3 runs.
    const std::uint64_t runs =
        listed ? static_cast<std::uint64_t>(request.arguments_list_size()) : request.count();

    // Refused before anything is written: more runs than one request could list, and a reply
    // that could not be sent.
    if (runs > max_batch_runs) {
      return call.fail(invalid(fmt::format(
          "count {} exceeds the largest batch of {} runs (the 26214400-byte message limit)", runs,
          max_batch_runs)));
    }
    // Checked only when ids are asked for, since the reply is otherwise small. Under the
    // 26214400-byte limit 689,851 ids fit (38 * 689,851 + 44 = 26,214,382); one more gives
    // 26,214,420 and is refused.
    if (request.include_instance_ids() && batch_reply_bytes(runs) > grpc_frame::max_message_bytes) {
      return call.fail(invalid(fmt::format(
          "a reply listing {} instance ids would exceed the 26214400-byte message limit; "
          "register without include_instance_ids or in smaller batches",
          runs)));
    }

    auto compiled = store->compile_and_store(registration);
    if (!compiled) return call.fail(store_failure(compiled.error()));

    // The argument vectors: all entries of the list are converted before anything is
    // registered (and converted again chunk by chunk), or one shared set is copied per chunk.
    std::vector<vm_value::PromiseValue> shared;
    if (listed) {
      for (const std::string& entry : request.arguments_list()) {
        // The converted values are dropped at once, so this pass holds one argument set at a time.
        // It exists so that a bad last entry refuses the whole batch before the first chunk is
        // written.
        if (auto args = entry_arguments(entry, compiled->entry_inputs); !args) {
          return call.fail(invalid(args.error()));
        }
      }
    } else if (request.count() >= 1) {
      // Presence decides, not content: an `arguments` field that is set but empty still takes
      // precedence over the registration's arguments.
      const std::string& bytes =
          request.has_arguments() ? request.arguments() : registration.arguments();
      auto args = entry_arguments(bytes, compiled->entry_inputs);
      if (!args) return call.fail(invalid(args.error()));
      shared = std::move(*args);
    } else {
      return call.fail(invalid("count must be >= 1 when arguments_list is empty"));
    }

    m::RegisterWorkflowBatchResponse response;
    response.set_workflow_version_id(compiled->id.to_string());
    response.set_registered_count(static_cast<std::uint32_t>(runs));
    const std::uint64_t chunk = chunk_size(request.batch_size());
    std::uint64_t registered = 0;
    // Reads `registered` by reference, so the count it reports is that of the moment of failure.
    // It answers the call, and each use returns from the job straight after.
    const auto failed = [&](std::string text, Outage outage = Outage::none) {
      if (registered > 0) {
        logger.warn("batch registration failed after registering instances",
                    {{"workflow_version_id", compiled->id.to_string()},
                     {"count", registered},
                     {"requested", runs},
                     {"error", text}});
        // "Nothing was written" holds for the failed chunk only.
        text = fmt::format("{} (the {} instances of the earlier chunks stay registered)", text,
                           registered);
      }
      call.fail(store_failure(StoreError{std::move(text), false, outage}));
    };
    std::vector<std::pair<InstanceId, vm_runtime::Runtime>> items;
    while (registered < runs) {
      // Looked at between chunks only, so a chunk once begun is written whole. The deadline is
      // read once, so that the log and the status agree, and it is preferred because a passed
      // deadline also sets the cancelled flag.
      const bool past_deadline = call.past_deadline();
      if (past_deadline || cancelled->load()) {
        logger.info("batch registration stopped: the call was given up",
                    {{"workflow_version_id", compiled->id.to_string()},
                     {"count", registered},
                     {"requested", runs},
                     {"reason", past_deadline ? "deadline exceeded" : "cancelled"}});
        return call.fail(past_deadline ? Status{StatusCode::deadline_exceeded, "Deadline Exceeded"}
                                       : Status{StatusCode::cancelled, "the call was cancelled"});
      }
      items.clear();
      // The last chunk may be short: 250 runs in chunks of 100 end at 100, 200 and 250.
      const std::uint64_t end = std::min(runs, registered + chunk);
      items.reserve(end - registered);
      for (std::uint64_t i = registered; i < end; ++i) {
        std::vector<vm_value::PromiseValue> args;
        if (listed) {
          auto converted =
              entry_arguments(request.arguments_list(static_cast<int>(i)), compiled->entry_inputs);
          // The entry converted in the first pass, but a failure here still goes through `failed`,
          // because earlier chunks may be stored by now and the client has to be told.
          if (!converted) return failed(converted.error());
          args = std::move(*converted);
        } else {
          // A copy, because each runtime takes its arguments over by move and the next one needs
          // the same set.
          args = shared;
        }
        auto runtime = vm_runtime::Runtime::with_custom_entrypoint(
            compiled->executable, {FunctionId{0}, std::move(args)});
        if (!runtime) {
          return failed(fmt::format("register vm runtimes: create runtime: {}",
                                    vm_runtime::message(runtime.error())));
        }
        items.emplace_back(InstanceId::new_uuid_v7(), std::move(*runtime));
      }
      auto existed = store->register_vm_runtimes(items, compiled->id);
      if (!existed) {
        return failed(fmt::format("register vm runtimes: {}", existed.error().text),
                      existed.error().outage);
      }
      // The store returns the ids it already had. Any such id stops the batch, since `registered`
      // would otherwise count an instance this call did not create.
      if (!existed->empty()) {
        return failed("freshly minted instance ids can never be already registered");
      }
      // Advanced only once the chunk is stored, so the figure in the logs and error texts never
      // includes a chunk that failed. The ids are added to the reply after the same point.
      registered = end;
      if (request.include_instance_ids()) {
        for (const auto& item : items) response.add_instance_ids(item.first.to_string());
      }
    }
    call.respond(response);
  });
}

void BridgeService::wait_for_instance(
    UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) {
  // Counted before the store check, and handled on the calling thread without submit: the work
  // here is short, and a worker would be tied up for nothing while the instance runs.
  calls_.fetch_add(1, std::memory_order_relaxed);
  if (!store_) return call.fail(memory_mode());
  auto id = InstanceId::from_str(call.request().instance_id());
  if (!id) return call.fail(invalid("invalid instance_id"));
  // Taken from the request now, because the call is moved into its waiter below. The floor of 0.1
  // seconds applies here, so a client that leaves the interval at 0 polls ten times a second at
  // most.
  const auto interval = std::chrono::duration_cast<task_kit::Duration>(
      poll_interval(call.request().poll_interval_secs()));
  // From here the waiter owns the call and answers it. `waits_` is present whenever `store_` is,
  // as start() creates the one from the other.
  waits_->add(*id, interval, std::make_unique<CallWaiter>(std::move(call), *id));
}

void BridgeService::execute_workflow(
    grpc_frame::BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream) {
  // No store check here: the runs are kept in memory, so streams work in either mode.
  calls_.fetch_add(1, std::memory_order_relaxed);
  // The first message is compiled on a worker, never on gRPC's callback thread.
  stream->read(
      [this, stream, runs = runs_](grpc_frame::ReadItem<m::WorkflowStreamRequest> first) mutable {
        auto shared =
            std::make_shared<grpc_frame::ReadItem<m::WorkflowStreamRequest>>(std::move(first));
        // The job copies the stream pointer and does not move it, so the stream can still be
        // finished below when the pool refuses the job.
        auto submitted = pool_->submit([stream, runs, shared]() mutable {
          // Covers begin() itself: an exception leaving it finishes the stream with an internal
          // status, so the client is not left waiting on an open stream.
          guarded(
              "ExecuteWorkflow",
              [&] {
                transient_execution_worker_stream_bringup::begin(std::move(*shared), stream, runs);
              },
              [&](Status status) { stream->finish(std::move(status)); });
        });
        if (!submitted) stream->finish(internal("the bridge is shutting down"));
      });
}

}  // namespace trelvon::bridge
