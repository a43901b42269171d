// A fixed number of worker processes and the action slots on them.
//
//   auto pool = Pool::create({.count = 4, .concurrency = 10, .max_action_lifecycle = 1000},
//                            spec, registry, stop);
//   if (auto slot = pool->acquire()) {
//     slot->sender->send_action(dispatch, [&, process = slot->process](ActionOutcome o) {
//       if (o) { if (auto due = pool->record_completion(process)) recycle(*due); }
//       else pool->release_slot(process);
//     });
//   }
//
// Each index 0..N-1 always holds exactly one worker; a worker is replaced in place, either
// when it was handed `max_action_lifecycle` actions (`Reason::Lifecycle`) or when its
// process or stream ended by itself (`Reason::Ended`, reported through `on_worker_ended`).
// The limit is kept at the hand-out: a worker that was handed its last action takes no slot
// any more, so no process runs more actions than the limit while its replacement starts. Two
// cases let a worker serve past its limit rather than leave every call waiting: its replacement
// is held back or failed (it serves until one comes in, and only when no worker within its limit
// has a free slot), and the pool stops (no replacement can start any more; the stop's grace is
// for finishing the work that waits, not for waiting on it).
// A generation number identifies each process for the pool's lifetime (0..N-1 at start, then
// N, N+1, ...); at most one replacement per index runs at a time (a claim flag).
//
// Slots and counts belong to the process, not to its index: a slot names the process it was
// taken on (`Slot::process`), and its release or completion counts there, whatever has replaced
// that process at its index since. A replacement starts with every slot free, however long its
// predecessor's actions still run.
//
// Replacement (`recycle_worker`, blocking): a new process is started and attached; then it is
// swapped in under the write lock, so every later slot on that index goes to it, and the caller
// is told at once (`on_available`), before the old worker is drained: it takes nothing new but
// keeps the actions it was handed, however long they run, and is stopped gracefully (SIGTERM,
// 5 s, SIGKILL) once every slot taken on it has been given back (a slot taken just before the
// swap may not have reached its sender yet: its action still goes to the old worker) and its
// actions are all answered (or it ended by itself). Only the end of the pool
// (`interrupt_replacements`, `shutdown`: the stop's grace has run out) cuts a drain short; the
// node's stop request alone does not, so that the actions the old worker runs have the stop's
// grace like every other running action.
//
// Draining workers are bounded: at most `max_draining` replaced workers (each a process and its
// stream) may be starting a replacement or still running actions they were handed (the stop
// that follows an answered drain is bounded: SIGTERM, 5 s, SIGKILL, 10 s). At that bound a worker
// that was handed its last action is not replaced: it serves on past its limit (WARN once per
// stretch at the bound, naming TRELVON_MAX_DRAINING_WORKERS and the count; the stretch ends when
// no replaced worker drains and none is held back), and is held back in the order it came due. A
// lifecycle replacement that comes due while others are held back queues behind them. When a
// drain has been answered its place passes at once, before the old process is stopped, to the
// replacement held back longest, which the caller is told of (`on_next`) and runs with
// `recycle_worker`. A report met while another replacement holds the index's claim is kept and
// run once the claim drops (`on_next`); claims, places and the held-back queue are kept by
// `Replacements` (replacements.hpp, which states their invariants).
//
// A failed replacement start pauses its worker, 0.5 s doubling to 30 s, whatever path its next
// start comes by (its own retry, a place passed to it, its end): only a start that succeeds ends
// the pause, and a worker in its pause takes no place, so a place freed goes to one whose pause
// is over.
//
// Start: every worker starts at once; a worker that does not attach within its spec's attach
// timeout is started again (`start_attempts` in all) before the pool gives up on it. A worker
// that exits before it attaches (a module that does not import) is not started again: its
// cause is the error at once.
//
// Slot search: lock-free counters; `acquire` takes the first process with a free slot in ring
// order from a rotating cursor, skipping processes that have ended and are not yet replaced or
// have been handed all the actions of their lifecycle; those serving past their limit only when
// no other has a slot free. The sender it returns is that very process's.
//
// Threads: every method is safe from any thread. `recycle_worker` and `shutdown` block (process
// start and stop); run them off the thread that hands out slots. `shutdown` runs once, after
// every other use has ended: it stops the workers one by one in index order.
#pragma once

#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>
#include <trelvon/worker_process/worker.hpp>
#include <trelvon/worker_process_pool/replacements.hpp>
#include <trelvon/worker_reservation/registry.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace trelvon::worker_process_pool {

using Registry = worker_reservation::Registry<worker_message_protocol::Channels>;
using namespace std::chrono_literals;

struct PoolOptions {
  std::uint64_t count = 1;  // > 0
  std::uint64_t concurrency = 10;
  std::optional<std::uint64_t> max_action_lifecycle = std::nullopt;  // > 0 when set
  // Starts of one worker at `create` that may time out attaching before the pool gives up.
  std::uint32_t start_attempts = 3;  // > 0
  // Replaced workers that may still drain the actions they hold; 0 means `count`.
  std::uint64_t max_draining = 0;
};

struct InitError {
  std::size_t worker_index;
  worker_process::SpawnError error;
  std::uint32_t attempts = 1;  // starts of that worker, the last one failing with `error`
  // "unable to spawn worker with index {}: {}" (one attempt) |
  // "unable to spawn worker with index {} ({} attempts): {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  // Whether the worker failed to attach in time (rather than exiting or failing to start).
  [[nodiscard]] bool attach_timed_out() const;
};

class Pool {
 public:
  // Called once, on the worker's protocol thread, when the worker at (index, generation) ended
  // outside shutdown and replacement. Ends reported before a function is set are delivered by
  // `set_worker_ended` itself.
  using WorkerEndedFn = std::function<void(RecycleDue)>;

  // Starts every worker at once and waits for all of them to attach (a worker that times out
  // attaching is started again, up to `start_attempts` starts). The first worker that fails for
  // good interrupts the others; the workers already attached are stopped and the error names the
  // failed worker's index and cause (a worker it interrupted only when there is no other).
  [[nodiscard]] static tl::expected<std::shared_ptr<Pool>, InitError> create(
      PoolOptions options, std::shared_ptr<const worker_process::Spec> spec,
      std::shared_ptr<Registry> registry, const task_kit::CancellationToken& stop);

  ~Pool();

  void set_worker_ended(WorkerEndedFn fn);

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] std::uint64_t concurrency() const { return concurrency_; }

  struct SenderRef {
    std::shared_ptr<worker_message_protocol::Sender> sender;
    std::uint64_t generation;
  };
  // The counts of one worker process (opaque): its slots in use, the actions it was handed and
  // answered. Kept alive by the slots taken on it.
  struct Process;
  struct Slot {
    std::size_t index;
    std::shared_ptr<worker_message_protocol::Sender> sender;
    std::uint64_t generation;
    // Set when this is the last action of the worker's lifecycle: replace it now (it takes no
    // more), rather than after a completion that a long action may hold up.
    std::optional<RecycleDue> due;
    // The process the slot is on: give the slot back there.
    std::shared_ptr<Process> process;
  };
  // A slot on the first worker in ring order that has one free and has not been handed all the
  // actions of its lifecycle, with that worker's sender (a replacement cannot come in between);
  // a worker serving past its limit only when no other has a slot free.
  [[nodiscard]] std::optional<Slot> acquire();
  // Gives back a slot taken on `process`.
  void release_slot(const std::shared_ptr<Process>& process);
  // Gives the slot back and counts a completed action; the worker's (index, generation) when it
  // is still in place and has been handed all the actions of its lifecycle (every further
  // completion reports it again until it is replaced).
  [[nodiscard]] std::optional<RecycleDue> record_completion(
      const std::shared_ptr<Process>& process);

  [[nodiscard]] SenderRef sender(std::size_t idx) const;

  // The worker at (index, generation) is gone: slot search skips it until it is replaced.
  void mark_ended(RecycleDue worker);

  // Replaces the worker at (index, generation) (see the banner). Success also when the report
  // is stale ("ignored_replaced"), a replacement of that index runs ("kept_in_progress": the
  // report is kept and run once that replacement drops the index's claim) or the draining
  // workers are at their bound, or others are held back there ("deferred_draining"). The pool's
  // stop interrupts the start of the new process. A failed start pauses the worker it was to
  // replace (0.5 s, doubling, at most 30 s; `Replacements`): until the pause is over, every
  // replacement of that worker, however it comes, waits here before it claims, holding no place
  // (the next start after the failed one never comes sooner). A failed start of a `Lifecycle`
  // replacement lets the old worker serve past its limit until a later attempt succeeds (the
  // caller runs it again, and it waits out the pause here). `on_available` runs on the calling
  // thread whenever the index takes new actions again: the new worker is swapped in (before the old
  // one drains), or the old one serves on past its limit. `on_next` runs on the calling thread for
  // each replacement to run next: a held-back one that a place among the draining workers passed to
  // (the old worker's drain was answered, or this replacement gave its place up), or a report kept
  // while this replacement held the index's claim; the caller runs it with `recycle_worker` soon,
  // on another thread (a place is kept for it). Without `on_next` a freed place is given back,
  // held-back replacements wait for one that passes, and kept reports are run here before the
  // drain.
  using NextFn = std::function<void(RecycleDue, ReplaceReason)>;
  [[nodiscard]] tl::expected<void, worker_process::SpawnError> recycle_worker(
      RecycleDue worker, ReplaceReason reason, const std::function<void()>& on_available = {},
      const NextFn& on_next = {});
  // Replaced workers still draining, and their bound.
  [[nodiscard]] std::uint64_t draining() const { return replacements_.draining(); }
  [[nodiscard]] std::uint64_t max_draining() const { return replacements_.max_draining(); }

  // Interrupts replacements in progress (a worker still attaching is given up and killed; a
  // drain stops waiting: the old worker is stopped with what it still runs) and refuses later
  // ones.
  void interrupt_replacements();
  // Cancelled once the pool stops (the creator's token, `interrupt_replacements` or
  // `shutdown`): replacements are refused from then on, and a worker that ends is part of the
  // stop (logged at DEBUG rather than as unexpected).
  [[nodiscard]] const task_kit::CancellationToken& stopping() const { return stop_; }

  // Stops every worker in index order, after refusing further replacements; the first failed
  // stop ends it (the rest are killed).
  [[nodiscard]] tl::expected<void, managed_process::ShutdownError> shutdown();

  // Observations for tests and gauges, of the worker now at `idx`: its generation, its slots in
  // use, the actions it answered and those it was handed, and whether it serves past its
  // lifecycle limit (its replacement failed or is held back).
  [[nodiscard]] std::uint64_t generation(std::size_t idx) const;
  [[nodiscard]] std::uint64_t in_flight(std::size_t idx) const;
  [[nodiscard]] std::uint64_t action_count(std::size_t idx) const;
  [[nodiscard]] std::uint64_t handed_out(std::size_t idx) const;
  [[nodiscard]] bool serving_past_limit(std::size_t idx) const;
  // Replacements held back at the bound of draining workers, oldest first.
  [[nodiscard]] std::vector<RecycleDue> held_back() const;
  [[nodiscard]] std::vector<int> pids() const;

  struct WorkerState {
    worker_process::Handle handle;
    std::shared_ptr<worker_message_protocol::Sender> sender;
  };

  struct EndedHook;
  Pool(PoolOptions options, std::shared_ptr<const worker_process::Spec> spec,
       std::shared_ptr<Registry> registry, task_kit::CancellationToken stop,
       std::shared_ptr<EndedHook> hook, std::vector<WorkerState> workers);

 private:
  static std::function<void()> ended_callback(const std::shared_ptr<EndedHook>& hook,
                                              RecycleDue worker);
  // Waits until every slot taken on `retired` (the process `old` ran) is given back and `old`
  // has answered what it holds (`answered` runs then), and stops it.
  void drain(WorkerState old, Process& retired, const std::function<void()>& answered) const;
  // The process now at `idx`.
  [[nodiscard]] std::shared_ptr<Process> current(std::size_t idx) const;
  const std::size_t count_;
  const std::uint64_t concurrency_;
  const std::optional<std::uint64_t> max_action_lifecycle_;
  std::shared_ptr<const worker_process::Spec> spec_;
  std::shared_ptr<Registry> registry_;
  task_kit::CancellationToken stop_;  // replacements: a child of the creator's token
  // Ends the drains of replaced workers: cancelled by `interrupt_replacements` and `shutdown`
  // only, not by the creator's token (a stop request lets running actions finish).
  task_kit::CancellationToken drains_end_;
  std::shared_ptr<EndedHook> ended_hook_;

  // Lock order: `workers_mutex_`, then `replacements_`'s own.
  mutable std::shared_mutex workers_mutex_;
  std::vector<WorkerState> workers_;
  // The process at each index, swapped with its worker; every count of a worker lives there.
  std::vector<std::shared_ptr<Process>> processes_;
  // Claims, places among the draining workers and held-back replacements.
  Replacements replacements_;
  std::atomic<std::uint64_t> next_generation_;
  std::atomic<std::uint64_t> cursor_{0};
  std::once_flag shutdown_once_;

  // Looked up once: every action updates them.
  const metrics::Counter acquired_total_;
  const metrics::Counter released_total_;
  const metrics::Counter completed_total_;
  const metrics::Gauge last_completed_;
};

}  // namespace trelvon::worker_process_pool
