// The workload pinning manager: the one place of a node that takes, keeps and gives back the
// pins of runnable workloads. Runs as the supervised task "workload pinning manager".
//
//   auto [batches_tx, batches_rx] = task_kit::bounded_queue<std::vector<PinnedHandle>>(1);
//   Params params{.stop_polling = stop_a.child(), .stop_maintenance = stop_b.child(),
//                 .backend = backend, .pinned_batches = std::move(batches_tx), ...};
//   auto result = run(std::move(params));   // blocks until all three loops have ended
//
// Inside `run` four loops run on threads of their own and meet only through queues:
// - the poll loop claims up to the free capacity every `poll_interval` (the capacity is the
//   `room`'s limit: `max_pinned`, lowered while the system refuses threads for more drives,
//   see room.hpp; room below an eighth of
//   `max_pinned` waits for more, up to 25 ms after the last claim, so that a node kept full by
//   a backlog does not read the runnable rows for every freed slot; after 100 ms in which no
//   claim found work and no pin was handed back, each empty claim doubles the period up to
//   20 ms, and a claim that finds work or a handed-back pin brings `poll_interval` back at
//   once, so that an idle node costs little and still takes new work within 20 ms) and hands
//   every claimed batch first to the maintenance loop (which answers with the number of pins it
//   tracks) and then, as `PinnedHandle`s, to the execution driver over `pinned_batches`;
// - the maintenance loop asks for a refresh of the live pins every `pinning_heartbeat` (one at
//   a time), fences a pin the refresh no longer finds (a pin whose row another transaction
//   holds is not extended, but not lost either) or whose local deadline
//   (`pinning_ttl` - `fencing_margin` after the start of its claim or last confirmed refresh)
//   passes, also while a refresh is still in flight, and turns every unpin request of a
//   handle into a release request naming the pin's last committed expiry, after forgetting
//   the pin;
// - the refresh thread runs each refresh statement, retried once at once after a failure;
// - the unpin loop writes release and park requests in batches, retrying a failed batch after
//   `unpin_retry_delay` or with the next request. A row that another transaction holds is
//   skipped by the statement (no statement waits on a row lock) and retried the same way
//   until its pin's expiry has passed; then it is left to lapse. After writing leaves
//   (`PinnedHandle::leave`) it says at INFO how many instances this node leaves to others
//   ("leaving instances whose snapshot this build cannot read to other nodes", `instances`), at
//   most once a minute.
//
// Shutdown: cancelling `stop_polling` stops claiming and closes `pinned_batches` (once the
// driver took the last batch); the maintenance loop then ends when every pin has been handed
// back, or at once when `stop_maintenance` is cancelled (every tracked pin is fenced and
// released). A refresh in flight holds either end only until the pins it covers have lapsed;
// after that it is abandoned (its pins count as lost) and its thread, not joined, ends on its
// own once the statement returns. The unpin loop writes what is pending and ends last; a
// release that fails or is skipped after its input has closed is retried only until its pin's
// expiry has passed, so that a stop waits no longer than the pins' lifetime for it. The
// node-ending conditions: the first failed claim, a refresh that fails twice in a row, the fifth
// consecutive failed release (which also stops claiming and fences every pin at once); `run` then
// returns the error report of the `RunOutcome`.
//
// Log target `trelvon_workload_pinning_manager` and its `::poll`, `::maintenance`, `::unpin`
// children.
#pragma once

#include <trelvon/report_error/report.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/workload_pinning_manager/backend.hpp>
#include <trelvon/workload_pinning_manager/error.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>
#include <trelvon/workload_pinning_manager/room.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace trelvon::workload_pinning_manager {

using PinnedBatchSender = task_kit::Sender<std::vector<PinnedHandle>>;
using PinnedBatchReceiver = task_kit::Receiver<std::vector<PinnedHandle>>;

// `node_id` defaults to a fresh random id; the node passes the id it drew at start.
struct Params {
  // Stops the poll loop (claiming).
  task_kit::CancellationToken stop_polling{};
  // Forces the maintenance loop to stop at once, releasing every tracked pin.
  task_kit::CancellationToken stop_maintenance{};
  std::shared_ptr<const Backend> backend{};
  // Non-empty lists of handles for the execution driver; a queue of capacity 1.
  PinnedBatchSender pinned_batches{};
  // The most pins tracked at once.
  std::uint64_t max_pinned = 500;
  // The room the poll loop claims with, shared with the execution driver, which lowers it when
  // a drive's thread is refused. Made from `max_pinned` and `clock` when empty; when given, its
  // `configured()` is the limit and `max_pinned` is not read.
  std::shared_ptr<Room> room{};
  std::chrono::milliseconds pinning_ttl{15000};
  std::chrono::nanoseconds poll_interval{1000000};
  std::chrono::milliseconds pinning_heartbeat{5000};
  std::chrono::milliseconds unpin_retry_delay{5000};
  std::chrono::milliseconds fencing_margin{1000};
  NodeId node_id = NodeId::new_uuid_v4();
  // The monotonic clock of the loops' timers and deadlines (tests pass a ManualClock).
  const task_kit::Clock* clock = &task_kit::system_clock();
  // The newest snapshot format this build reads (the node's: `msgpack::snapshot_format`). Written
  // with every instance a drive leaves (`PinnedHandle::leave`); the claims take at once the
  // instances left by builds that read only earlier formats, and honour the back-off of the
  // others.
  std::int64_t newest_snapshot_format = 0;
};

// Runs the three loops until all have ended. Success when none failed; otherwise the report of
// the `RunOutcome` (its message is the outcome's display text). Starting a loop's thread can
// fail too: that ends the run with the spawn error once the other loops have wound down.
[[nodiscard]] tl::expected<void, report_error::ReportError> run(Params params);

// The lapse window: `pinning_ttl` minus `fencing_margin`, or zero when the margin is not smaller.
[[nodiscard]] std::chrono::milliseconds lapse_window(std::chrono::milliseconds pinning_ttl,
                                                     std::chrono::milliseconds fencing_margin);

}  // namespace trelvon::workload_pinning_manager
