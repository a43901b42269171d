// The task "worker pool loop" and the two queues around it.
//
//   auto running = worker_remote_pool::run(pool, loop_token);
//   spawner.spawn("worker pool loop", std::move(running.loop));
//   running.requests->queue(std::move(dispatch));            // never waits: full | closed
//   while (auto batch = running.completions->poll_complete(stop)) handle(*batch);
//
// The loop takes dispatches from the dispatch queue (1024, and at most `dispatch_queue_max_bytes`
// of dispatches, see `QueuedBytes`) as they arrive and hands each to a worker with a free slot. A
// dispatch that finds every worker full waits in the loop, in FIFO order, and gets the next slot
// that frees (no polling); while more than `max_waiting` dispatches wait, the loop stops taking
// from the queue, so the queue fills and `queue` reports full. Each dispatch that reached a slot
// ends in exactly one report on the completions channel (1024; a full channel holds up the worker's
// answers): `Completed`, or `Lost` with `handed_over`. A dispatch that could not be handed to its
// worker (the worker just went away) goes back to the slot search, up to `max_send_attempts` times,
// before it is reported lost and not handed over; a worker whose protocol has closed is skipped by
// the search from that failure on, before its end is reported, until it is replaced.
//
// Workers that reach their action limit are replaced, and so are workers whose process or
// stream ended by themselves (a failed start's worker waits out its pause, 0.5 s doubling to
// 30 s, before it starts again, however its next attempt comes); each replacement runs on a
// thread of its own and drains the old worker (worker-process-pool).
//
// Shutdown: when `cancelled` is cancelled, or when every `Requests` handle is gone and the work
// in hand is done, the loop closes the dispatch queue, abandons waiting and in-flight
// dispatches without reports (their requests stay recorded), waits for replacements in
// progress, stops the workers one by one in index order and returns the first stop error.
// The completions channel then closes once drained.
//
// `LoopOptions::stop_dispatching` (the node: its request locks are no longer renewed, or it
// stops) stops the hand-outs at once: the loop closes the dispatch queue, drops its queued and
// waiting dispatches without reports (each told to `LoopOptions::dropped`; WARN "handing out no
// more calls" with the number dropped, at INFO when the owner's stop came first), hands nothing
// more to a worker (a failed hand-over is not retried), lets the calls in flight finish and
// report, and then leaves as above.
//
// `LoopOptions::may_hand_out`, when set, is asked about each dispatch at the moment it would go
// to a worker (after any wait for a slot, and again before a retried hand-over), not when it was
// queued: a dispatch it refuses is dropped without a report and nothing of it runs (the check
// owns what becomes of its call). `LoopOptions::may_leave`, when set, is asked again at the last
// step, as the dispatch's envelope leaves for the worker's stream (on that stream's writer, see
// worker-message-protocol): a dispatch it refuses is withheld, its slot frees, and it ends
// without a report like one refused at hand-out.
//
// `LoopOptions::begin_by`, when set, gives each dispatch handed out its limit: asked as the
// dispatch goes to its worker and again whenever the worker asks while the dispatch waits there
// (worker-message-protocol), it says until when the call may begin (the worker begins no action
// past it), so a call that waits in a busy worker begins once the worker can run it for as long
// as the answer holds. A dispatch the worker answers withheld ends like one withheld as it left
// (its slot frees, no report), and `LoopOptions::withheld` is told of it (a dispatch the leave
// check refused is not told: the check owns its call).
#pragma once

#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/worker_core/report.hpp>
#include <trelvon/worker_process_pool/pool.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trelvon::worker_remote_pool {

using Dispatch = messages::ActionDispatch;
using worker_core::ActionExecutionReport;
using worker_core::QueueError;

inline constexpr std::size_t dispatch_queue_capacity = 1024;
inline constexpr std::size_t completions_capacity = 1024;
// The bytes of dispatches the queue and the loop hold before a worker takes them (64 MiB, the
// byte bound of a batch of values): what a fan-out of large calls costs the node beyond the
// calls in flight to workers, whatever its count.
inline constexpr std::size_t dispatch_queue_max_bytes = std::size_t{64} << 20;

// The bytes of the dispatches queued or waiting for a slot (their protobuf size), shared by
// `Requests` and the loop: a dispatch is taken while they are under the bound (so one larger
// than the bound still goes, alone), and its bytes are given back as it leaves for a worker or
// is dropped. Any thread.
class QueuedBytes {
 public:
  explicit QueuedBytes(std::size_t max) : max_(max) {}
  // Whether a dispatch would be taken now.
  [[nodiscard]] bool has_room() const { return held_.load() < max_; }
  // Counts `bytes` if the held bytes are under the bound; false (nothing counted) otherwise.
  [[nodiscard]] bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }
  [[nodiscard]] std::size_t held() const { return held_.load(); }

 private:
  std::size_t max_;
  std::atomic<std::size_t> held_{0};
};

struct LoopOptions {
  // Dispatches that may wait for a slot before the loop stops taking from the queue.
  std::size_t max_waiting = 1024;
  // Hand-over attempts per dispatch; 0 means the number of workers plus two.
  std::size_t max_send_attempts = 0;
  // Once cancelled, nothing more is handed to a worker (see above).
  task_kit::CancellationToken stop_dispatching = {};
  // Asked on the loop's thread just before a dispatch is handed to a worker; false drops it.
  std::function<bool(const Dispatch&)> may_hand_out = nullptr;
  // Asked on a worker stream's writer thread (or gRPC's) just before the dispatch's envelope is
  // written to the worker; false withholds it. Must not block.
  std::function<bool(const Dispatch&)> may_leave = nullptr;
  // Told, on the loop's thread, of each dispatch dropped when the hand-outs stop.
  std::function<void(const Dispatch&)> dropped = nullptr;
  // Asked on the loop's thread as a dispatch goes to a worker, and on the worker's protocol
  // thread when the worker asks (must not block): the instant, on the steady clock, before which
  // the call may begin; nothing: it must not begin.
  std::function<std::optional<std::chrono::steady_clock::time_point>(const Dispatch&)> begin_by =
      nullptr;
  // Told, on a worker's protocol thread, of each dispatch its worker answered withheld. Must not
  // block.
  std::function<void(const Dispatch&)> withheld = nullptr;
  // Set by an owner that lets the loop finish its work after a stop: when `stop` is cancelled
  // while actions run (or wait for a slot), the loop says once at INFO what the stop waits for:
  // "waiting up to {grace} s for {n} running actions".
  struct StopNotice {
    task_kit::CancellationToken stop;
    std::chrono::seconds grace;
  };
  std::optional<StopNotice> stop_notice = std::nullopt;
};

// The sending side of the dispatch queue, shared by every requester.
class Requests {
 public:
  // `bytes`: the queue's byte bound, shared with the loop; none: bounded by count only.
  explicit Requests(task_kit::Sender<Dispatch> tx, std::shared_ptr<QueuedBytes> bytes = nullptr);
  // Queues without waiting; the dispatch is dropped on an error. Full: 1024 dispatches are
  // queued, or the bytes queued and waiting for a slot are at their bound.
  [[nodiscard]] tl::expected<void, QueueError> queue(Dispatch dispatch) const;
  // Whether `queue` would find room for a dispatch now by its bytes, or would say closed (it may
  // still be full by count, or be filled meanwhile): asked before a dispatch is built, so that a
  // call waiting for room is not converted again at every try.
  [[nodiscard]] bool has_room() const { return !bytes_ || bytes_->has_room() || tx_.is_closed(); }

 private:
  task_kit::Sender<Dispatch> tx_;
  std::shared_ptr<QueuedBytes> bytes_;
  metrics::Gauge slots_in_use_;
};

// The receiving side of the completions channel. One `poll_complete` at a time.
class Completions {
 public:
  explicit Completions(task_kit::Receiver<ActionExecutionReport> rx) : rx_(std::move(rx)) {}
  // Waits for one report and takes every report already queued with it, in arrival order.
  // Fails with closed once the channel is closed and drained, or cancelled.
  [[nodiscard]] tl::expected<std::vector<ActionExecutionReport>, task_kit::WaitError> poll_complete(
      const task_kit::CancellationToken& token);

 private:
  std::mutex mutex_;
  task_kit::Receiver<ActionExecutionReport> rx_;
};

using LoopResult = tl::expected<void, managed_process::ShutdownError>;

struct Running {
  std::function<LoopResult()> loop;  // the body of task "worker pool loop"; run it once
  std::shared_ptr<Requests> requests;
  std::shared_ptr<Completions> completions;
};

// Creates both queues and the loop over them; starts nothing.
[[nodiscard]] Running run(std::shared_ptr<worker_process_pool::Pool> pool,
                          task_kit::CancellationToken cancelled, LoopOptions options = {});

// `bytes`: the byte bound shared with the `Requests` of `dispatches` (given back as each
// dispatch leaves for a worker or is dropped); none: bounded by count only.
[[nodiscard]] LoopResult pool_loop(std::shared_ptr<worker_process_pool::Pool> pool,
                                   task_kit::Receiver<Dispatch> dispatches,
                                   task_kit::Sender<ActionExecutionReport> completions,
                                   const task_kit::CancellationToken& cancelled,
                                   LoopOptions options = {},
                                   std::shared_ptr<QueuedBytes> bytes = nullptr);

}  // namespace trelvon::worker_remote_pool
