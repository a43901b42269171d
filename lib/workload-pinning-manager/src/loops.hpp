// The three loops of one pinning manager run and what passes between them.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/thread_pool.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/workload_pinning_manager/active_set.hpp>
#include <trelvon/workload_pinning_manager/backend.hpp>
#include <trelvon/workload_pinning_manager/error.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace trelvon::workload_pinning_manager::detail {

struct Pinning {
  InstanceId id;
  PinSeq pin = 0;
  UtcMicros expires_at;  // as the claim committed it
  task_kit::CancellationToken fence;
  std::int64_t times_left = 0;  // the instance's leaves in a row before this claim
};

// What the maintenance loop hands the unpin loop: the mode and the pin it ends, named by the
// expiry the database last committed for it.
struct ReleaseRequest {
  InstanceId id;
  UnpinMode mode = UnpinMode::release;
  PinSeq pin = 0;
  UtcMicros expires_at;
  UtcMicros wake_at{};  // sleep only
};

// One refresh statement (and its one immediate retry) for the refresh thread.
struct RefreshRequest {
  std::vector<TrackedPin> pins;
  UtcMicros pin_deadline;
};
// Its answer: the pins extended with their new expiries and those whose rows were held, or the
// retry's error.
using RefreshAnswer = tl::expected<RefreshedPins, BackendError>;

// The number of pins the maintenance loop tracks, stamped with the number of its report: the
// replies and the pinned-count queue are two paths, so the poll loop keeps only the newest
// report and never claims on an older, lower count.
struct PinnedCount {
  std::uint64_t report = 0;
  std::size_t count = 0;
};

// One claim pass as reported to the maintenance loop.
struct PinnedBatch {
  std::vector<Pinning> pinnings;  // non-empty, in the claim statement's order
  task_kit::TimePoint pinned_at;  // read before the claim statement was issued
  task_kit::OneshotSender<PinnedCount> reply;
};

struct PollLoop {
  NodeId node_id;
  std::shared_ptr<const Backend> backend;
  PinnedBatchSender pinned_batches;
  task_kit::Sender<UnpinRequest> unpin_requests;
  task_kit::Sender<PinnedBatch> batches;
  task_kit::Receiver<PinnedCount> pinned_counts;
  task_kit::CancellationToken polling;
  std::shared_ptr<Room> room;
  std::chrono::milliseconds pinning_ttl{0};
  std::chrono::nanoseconds poll_interval{0};
  const task_kit::Clock* clock = nullptr;
  std::int64_t newest_snapshot_format = 0;
  // Runs each claim statement, so that the loop's wait for it ends soon after the stop: a
  // claim still unanswered when the pins it claims would lapse is left to end on its thread,
  // and whatever it claimed lapses unrefreshed.
  std::shared_ptr<task_kit::ThreadPool> claims =
      std::make_shared<task_kit::ThreadPool>(task_kit::ThreadPool::Options{
          .name = "pinning claim", .stack_size = task_kit::task_stack_size, .max_idle = 1});

  [[nodiscard]] tl::expected<void, PollLoopError> run();
};

// What an ended maintenance loop leaves to write: a release of every pin it still tracked (all
// fenced), and the unpin requests it held back for a refresh that was in flight.
using StillTracked = std::vector<ReleaseRequest>;

// Runs the refresh statements off the maintenance loop, so that a statement held up by the
// database never holds up fencing: one request at a time, retried once at once on failure.
// Ends when the request queue closes, or when it has an answer that nobody takes any more.
struct RefreshLoop {
  std::shared_ptr<const Backend> backend;
  task_kit::Receiver<RefreshRequest> requests;
  task_kit::Sender<RefreshAnswer> answers;
  NodeId node_id;

  void run();
};

struct MaintenanceLoop {
  task_kit::Receiver<PinnedBatch> batches;
  task_kit::Receiver<UnpinRequest> unpin_requests;
  task_kit::Sender<ReleaseRequest> releases;
  task_kit::Sender<RefreshRequest> refresh_requests;
  task_kit::Receiver<RefreshAnswer> refresh_answers;
  task_kit::Sender<PinnedCount> pinned_counts;
  task_kit::CancellationToken stop_maintenance;
  std::chrono::milliseconds pinning_heartbeat{0};
  std::chrono::milliseconds pinning_ttl{0};
  std::chrono::milliseconds fencing_margin{0};
  NodeId node_id;
  const task_kit::Clock* clock = nullptr;

  [[nodiscard]] tl::expected<void, std::pair<MaintenanceError, StillTracked>> run();

  // Set by `run` when it ended without the answer of a refresh it had issued: the refresh
  // thread may still be inside that statement.
  bool abandoned_refresh = false;
};

struct UnpinLoop {
  std::shared_ptr<const Backend> backend;
  task_kit::Receiver<ReleaseRequest> releases;
  std::chrono::milliseconds unpin_retry_delay{0};
  NodeId node_id;
  const task_kit::Clock* clock = nullptr;
  std::int64_t newest_snapshot_format = 0;  // written with every leave

  [[nodiscard]] tl::expected<void, BackendError> run();
};

// Replaces `rx` with the receiver of a new queue whose only sender is returned: kept alive, it
// makes a select branch that is never ready (a finished queue would be ready for ever).
template <typename T>
[[nodiscard]] task_kit::Sender<T> never_ready(task_kit::Receiver<T>& rx) {
  auto [tx, fresh] = task_kit::unbounded_queue<T>();
  rx = std::move(fresh);
  return std::move(tx);
}

// True with probability one half: a due timer competes with ready queue items on equal terms.
bool coin();

// `now` plus `d` on the UTC clock, saturating.
UtcMicros utc_plus(UtcMicros now, std::chrono::milliseconds d);

}  // namespace trelvon::workload_pinning_manager::detail
