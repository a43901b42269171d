// BridgeService: the bridge's implementation of trelvon.messages.WorkflowService.
//
//   auto service = BridgeService::start(store);   // null store: memory mode
//   GrpcServer::start({.address = addr, .workflow_service = *service, .health_service = true});
//
// gRPC hands each call over on its callback threads; the service answers the memory-mode
// refusal there and moves every other call to its own small pool of worker threads, where
// compilation and the SQL statements block. A `WaitForInstance` call joins the service's
// `OutcomeWaits`: one thread polls the instances of every waiting call together (one statement
// per round, however many calls wait) and hands the calls a round ended to the workers, a slice
// of them to a job, which answer them side by side; a call holds no thread and no connection
// of its own while it waits. A wait ends with its outcome, with its
// failure, within one poll tick once gRPC cancels the call (the client cancels, its deadline
// passes, its connection drops, or the server shuts down), or with UNAVAILABLE "the bridge is
// shutting down" when the service stops.
//
// `ExecuteWorkflow` runs the workflow in memory in both modes (its first message is compiled
// on a worker; the run then has threads of its own, at most `max_in_memory_runs` runs at once).
// In memory mode (no store) every method but `ExecuteWorkflow` fails with FAILED_PRECONDITION
// "bridge running in memory mode" before its request is looked at.
//
// Memory: what a burst of calls leaves free (thousands of waits end together) is handed back to
// the system by the service's heap keeper thread, which looks every `heap_check_every` and,
// once the bridge is quiet (no call come in since its last look, no wait outstanding at this
// look or the last), trims the process's heaps if they hold more free memory than memory in
// use (and at least `heap_trim_above`). A trim holds each heap's lock while it works, so calls
// are not made to wait for it. The heaps otherwise keep freed memory for reuse (process-heap).
// The process has at most `bridge_heaps` heaps, so that a burst leaves its remains in few.
//
// Lifecycle: must outlive the server that serves it (shut the server down first); the
// destructor stops the waits (those still waiting fail with UNAVAILABLE), then refuses new
// work, finishes the queued jobs and joins the workers and the heap keeper.
#pragma once

#include "workflow_store.hpp"

#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/grpc_frame/services.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/worker_pool.hpp>
#include <trelvon/transient_execution_worker_stream_bringup/execute.hpp>
#include <trelvon/workflow_service_vm_runtimes/outcome_waits.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace trelvon::bridge {

namespace m = trelvon::messages;
using grpc_frame::UnaryCall;

// Runs started by one batch call at most: as many as a request of the message limit could
// list in `arguments_list` (each entry costs at least two bytes).
inline constexpr std::uint64_t max_batch_runs = 26214400 / 2;
// Instances per registration statement at most.
inline constexpr std::uint32_t max_chunk = 1024;
// The C heaps of the bridge process (process_heap::limit_heaps).
inline constexpr std::size_t bridge_heaps = 4;

// The heap keeper's period, and the free memory below which it never trims.
inline constexpr std::chrono::seconds heap_check_every{1};
inline constexpr std::size_t heap_trim_above = std::size_t{16} << 20;

// The chunk size of a batch: `batch_size` when it is 1 to 1024, else 1024.
std::uint32_t chunk_size(std::uint32_t batch_size);

// `poll_interval_secs` as a duration: at least 0.1 s (NaN and negatives give 0.1 s); a value
// the nanosecond duration cannot hold (+inf, or about 292 years and more) becomes its largest
// value, `std::chrono::nanoseconds::max()`.
std::chrono::nanoseconds poll_interval(double seconds);

// The encoded size of a batch reply listing `ids` instance ids.
std::uint64_t batch_reply_bytes(std::uint64_t ids);

// A text the database cannot store (it holds a NUL character) is refused with INVALID_ARGUMENT
// "{field} must not contain a NUL character", before anything is compiled or written.
std::optional<grpc_frame::Status> unstorable_text(std::string_view field, std::string_view text);
// The longest schedule name, in bytes: the primary key's index holds the name, and an index entry
// may not take more than about a third of an 8 KiB page.
inline constexpr std::size_t max_schedule_name_bytes = 1024;
// A schedule name too long to store is refused with INVALID_ARGUMENT "schedule_name must be at
// most 1024 bytes, got {}", before anything is compiled or written.
std::optional<grpc_frame::Status> unindexable_schedule_name(std::string_view name);
// The same for the texts of a registration that are stored: `workflow_name`, and the version:
// `workflow_version`, or `ir_hash` when the version is empty.
std::optional<grpc_frame::Status> unstorable_text(const m::WorkflowRegistration& registration);

class BridgeService final : public grpc_frame::WorkflowService {
 public:
  struct Options {
    std::size_t threads = 16;
    // In-memory ExecuteWorkflow runs at once (TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS).
    std::size_t max_in_memory_runs = transient_execution_worker_stream_bringup::default_max_runs;
    // What one in-memory run may take (TRELVON_VM_MAX_*).
    vm_runtime_core::RunLimits vm_limits{};
  };

  [[nodiscard]] static tl::expected<std::shared_ptr<BridgeService>, report_error::Report> start(
      std::shared_ptr<const WorkflowStore> store, Options options);
  ~BridgeService() override;

  void register_workflow(
      UnaryCall<m::RegisterWorkflowRequest, m::RegisterWorkflowResponse> call) override;
  void register_workflow_batch(
      UnaryCall<m::RegisterWorkflowBatchRequest, m::RegisterWorkflowBatchResponse> call) override;
  void wait_for_instance(
      UnaryCall<m::WaitForInstanceRequest, m::WaitForInstanceResponse> call) override;
  void execute_workflow(
      grpc_frame::BidiStreamPtr<m::WorkflowStreamRequest, m::WorkflowStreamResponse> stream)
      override;
  void register_schedule(
      UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) override;
  void update_schedule_status(
      UnaryCall<m::UpdateScheduleStatusRequest, grpc_frame::Empty> call) override;
  void delete_schedule(UnaryCall<m::DeleteScheduleRequest, grpc_frame::Empty> call) override;
  void list_schedules(UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) override;

 private:
  BridgeService(std::shared_ptr<const WorkflowStore> store,
                std::unique_ptr<task_kit::WorkerPool> pool,
                std::unique_ptr<workflow_service_vm_runtimes::OutcomeWaits> waits,
                std::shared_ptr<transient_execution_worker_stream_bringup::Runs> runs)
      : store_(std::move(store)),
        pool_(std::move(pool)),
        waits_(std::move(waits)),
        runs_(std::move(runs)) {}

  template <typename Call, typename Job>
  void submit(std::string_view method, Call call, Job job);
  void keep_heap();

  std::shared_ptr<const WorkflowStore> store_;  // null in memory mode
  std::unique_ptr<task_kit::WorkerPool> pool_;
  std::unique_ptr<workflow_service_vm_runtimes::OutcomeWaits> waits_;  // null in memory mode
  std::shared_ptr<transient_execution_worker_stream_bringup::Runs> runs_;
  task_kit::CancellationToken stop_;
  std::atomic<std::uint64_t> calls_{0};  // calls come in so far (the heap keeper's quiet check)
  task_kit::Thread heap_keeper_;
};

}  // namespace trelvon::bridge
