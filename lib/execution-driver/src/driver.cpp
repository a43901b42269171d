#include <trelvon/execution_driver/driver.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/metric_counters/counted_scope.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/msgpack/reader.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace trelvon::execution_driver {

static_assert(drive_stack_size >= msgpack::min_decode_stack_bytes);

namespace {

const log::Logger logger{"trelvon_execution_driver"};

using workload_pinning_manager::UnpinMode;

// Replaces `rx` with the receiver of a new queue whose only sender is returned: kept alive, it
// makes a select branch that is never ready (a finished queue would be ready for ever).
template <typename T>
task_kit::Sender<T> never_ready(task_kit::Receiver<T>& rx) {
  auto [tx, fresh] = task_kit::unbounded_queue<T>();
  rx = std::move(fresh);
  return std::move(tx);
}

// A drive thread's end, reported to `run`.
struct DriveDone {
  std::uint64_t drive;
  std::optional<std::string> panic;
};

void hand_back(PinnedHandle handle, bool was_fenced, const VmEnd& end,
               const DriveContext& context) {
  if (was_fenced) {
    logger.debug("VM evicted after fence, releasing");
    std::move(handle).unpin(UnpinMode::release);
    return;
  }
  switch (end.kind) {
    case VmEnd::Kind::finished:
      logger.debug("VM evicted, parking workload");
      std::move(handle).unpin(UnpinMode::park);
      return;
    case VmEnd::Kind::step_error: {
      // A revival would only fail the same way: the failure becomes the workflow's outcome
      // and the instance leaves the runnable set.
      auto recorded = context.outcomes->record_step_error(handle.id(), end.detail);
      if (recorded) {
        logger.warn("workflow failed with a step error; outcome recorded, parking workload",
                    {{"error", end.detail}});
        std::move(handle).unpin(UnpinMode::park);
      } else if (std::holds_alternative<OutcomeError::Fenced>(recorded.error().variant())) {
        logger.warn("outcome of a step error not recorded: the pin is no longer this node's");
      } else {
        logger.error("failed to record the outcome of a step error; unpinning",
                     {{"error", recorded.error().debug()}});
        std::move(handle).unpin(UnpinMode::release);
      }
      return;
    }
    case VmEnd::Kind::dormant:
      logger.debug("VM dormant until its earliest wake; unpinning until then",
                   {{"wake_at", end.wake_at.micros}});
      std::move(handle).sleep_until(end.wake_at);
      return;
    case VmEnd::Kind::cancelled:
    case VmEnd::Kind::failed:
    case VmEnd::Kind::already_reported:
      break;
  }
  logger.debug("VM evicted, unpinning");
  std::move(handle).unpin(UnpinMode::release);
}

}  // namespace

bool LocksNotTakenNotes::first(const ids::InstanceId& id) {
  const std::lock_guard lock(mutex_);
  if (noted_.size() >= capacity) noted_.clear();
  return noted_.insert(id).second;
}

void LocksNotTakenNotes::forget(const ids::InstanceId& id) {
  const std::lock_guard lock(mutex_);
  noted_.erase(id);
}

void drive_one(PinnedHandle handle, const DriveContext& context,
               const task_kit::CancellationToken& shutdown) {
  const log::Span span{"drive_one", {{"instance_id", handle.id().debug()}}};
  const std::shared_ptr<void> fence_entered =
      context.enter_fence ? context.enter_fence(handle.id(), handle.fence()) : nullptr;
  auto obtained = context.runtimes->obtain(handle.id());
  if (!obtained) {
    if (handle.is_fenced()) {
      // The pin was fenced while the revival delivered: it gave up, as it should.
      logger.warn("revival given up: pinning fenced", {{"error", obtained.error().debug()}});
    } else if (const auto& why = obtained.error().unreadable_snapshot) {
      // A build that reads it may be running beside this one (a rolling upgrade): the pin goes
      // back with a back-off in the row, which nodes of this build wait out and a node of a
      // later build does not. Named once: the first time any node leaves the instance.
      if (handle.times_left() == 0) {
        logger.warn(*why + "; leaving the instance for a node that reads it");
      } else {
        logger.debug("snapshot still unreadable; leaving the instance again",
                     {{"error", obtained.error().debug()}, {"times_left", handle.times_left()}});
      }
      std::move(handle).leave();
    } else if (obtained.error().locks_not_taken) {
      // Another transaction holds the rows (or their table) for now: the next claim tries again.
      if (context.locks_not_taken && context.locks_not_taken->first(handle.id())) {
        logger.warn("revival given up: request locks not taken",
                    {{"error", obtained.error().debug()}});
      }
    } else {
      logger.error("failed to revive VM", {{"error", obtained.error().debug()}});
    }
    return;  // dropping the handle releases the pin
  }
  // Revived on opening, evicted on release: the difference of the two counters is the number
  // of VMs being driven.
  const auto counted = metric_counters::counted_scope(
      metrics::counter("trelvon_execution_driver_instances_revived_total"),
      metrics::counter("trelvon_execution_driver_instances_evicted_total"));
  if (context.locks_not_taken) context.locks_not_taken->forget(handle.id());
  logger.debug("VM running");
  RunningVm& vm = *obtained->vm;

  std::optional<VmEnd> end;
  bool woken = false;
  {
    const task_kit::CancellationToken wake;
    const task_kit::CancelCallback on_fence{handle.fence(), [wake] { wake.cancel(); }};
    const task_kit::CancelCallback on_shutdown{shutdown, [wake] { wake.cancel(); }};
    end = vm.evicted(wake);
    woken = wake.is_cancelled();
  }
  bool was_fenced = false;
  // A VM driven on this thread is stopped by the wake itself and ends as cancelled; one driven
  // elsewhere is stopped here.
  if (!end || (woken && end->kind == VmEnd::Kind::cancelled)) {
    // A fence wins over a shutdown that came at the same time: the pin may no longer be ours.
    if (handle.is_fenced()) {
      logger.warn("pinning fenced; evicting VM");
      was_fenced = true;
    } else {
      logger.debug("shutting down: evicting VM");
    }
    if (!end) {
      vm.cancel();
      const task_kit::CancellationToken never;
      while (!end) end = vm.evicted(never);
    }
  }
  hand_back(std::move(handle), was_fenced, *end, context);
}

void run(task_kit::CancellationToken shutdown, PinnedBatchReceiver batches, DriveContext context) {
  const log::Span span{"run"};
  const log::SpanRef carried = log::current_span();
  bool accepting = true;
  bool queue_open = true;
  // A drive's thread serves the next drive once it is done; every one has ended when `run`
  // returns. The batchers and the completions writer wake a drive thread per item of a batch,
  // a hundred and more at a time: under the batch policy a woken drive does not preempt the
  // thread still waking the others, whose round of wake-ups (and so its next batch) would
  // otherwise wait behind every drive it woke on its own core.
  // An idle thread waits for the next drive for the pool's usual while, so that bursts of
  // drives seconds apart reuse their threads. While the room is short of threads no thread
  // waits idle: those of the drives given up, and of every drive that ends meanwhile, go back to
  // the system at once, for the workers' actions that the held instances wait on, before the
  // room claims again.
  const task_kit::ThreadPool::Options pool_options{.name = "vm drive",
                                                   .stack_size = drive_stack_size,
                                                   .scheduling = task_kit::Scheduling::batch};
  task_kit::ThreadPool threads{pool_options};
  bool idle_kept = true;
  // Keeps idle threads again once the room is full.
  auto settle_idle = [&] {
    if (!idle_kept && !context.room->short_of_threads()) {
      threads.set_max_idle(pool_options.max_idle);
      idle_kept = true;
    }
  };
  // Each running drive's token, in the order they started.
  std::map<std::uint64_t, task_kit::CancellationToken> drives;
  std::uint64_t next_drive = 0;
  auto [done_tx, done_rx] = task_kit::unbounded_queue<DriveDone>();
  const task_kit::CancellationToken never;
  task_kit::Sender<std::vector<PinnedHandle>> batches_parked;

  if (!context.room) {
    context.room =
        std::make_shared<workload_pinning_manager::Room>(std::numeric_limits<std::uint64_t>::max());
  }
  // Starts the drive of each handle in turn. A thread the system refuses ends the batch: that
  // handle and the rest are released (their bodies are gone, or they are dropped here). The
  // node then gives up the drives it started last, as many as `context.spare_threads` (at most
  // half of those it holds), so that the threads it held do not starve the workers its
  // instances wait on, and the room is lowered to the drives it keeps.
  auto start_drives = [&](std::vector<PinnedHandle>& batch) {
    settle_idle();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::uint64_t drive = next_drive++;
      task_kit::CancellationToken token = shutdown.child();
      auto started = threads.spawn(
          [handle = std::move(batch[i]), context, token, carried, drive, tx = done_tx]() mutable {
            std::optional<std::string> panic;
            {
              const log::SpanScope scope{carried};
              try {
                drive_one(std::move(handle), context, token);
              } catch (const std::exception& e) {
                panic = std::string("drive panicked with message ") + e.what();
              } catch (...) {
                panic = "drive panicked";
              }
            }
            (void)tx.try_send(DriveDone{drive, std::move(panic)});
          });
      if (started) {
        drives.emplace(drive, std::move(token));
        continue;
      }
      threads.set_max_idle(0);
      idle_kept = false;
      const std::size_t handed_back = batch.size() - i;
      batch.clear();  // releases the pins the refused body did not take
      // The threads the pool holds: none is idle (the spawn would have taken it). Drives whose
      // end is not taken yet are counted by the threads, not by `drives`.
      const std::uint64_t held = threads.live_threads();
      // At most half of them, so that a node left very few threads keeps driving some of its
      // instances (the rest serve the actions they wait on).
      const std::uint64_t keep = held - std::min(context.spare_threads, held / 2);
      // The newest drives have done the least: each stops its VM and hands its pin back.
      std::uint64_t shed = held - keep;
      for (auto newest = drives.rbegin(); newest != drives.rend() && shed > 0; ++newest, --shed) {
        newest->second.cancel();
      }
      const log::Fields fields{{"held", held},
                               {"keeping", keep},
                               {"limit", context.room->configured()},
                               {"handed_back", handed_back + (held - keep)},
                               {"error", started.error().message()}};
      if (context.room->refused(keep)) {
        logger.warn(
            "no thread for another VM drive; claiming no more than the drives running until "
            "threads start again",
            fields);
      } else {
        logger.debug("no thread for another VM drive; handing the instances back", fields);
      }
      return;
    }
  };

  while (accepting || queue_open || !drives.empty()) {
    const task_kit::CancellationToken& shutdown_branch = accepting ? shutdown : never;
    (void)task_kit::select(
        task_kit::Bias::random, task_kit::Deadline::never(),
        task_kit::on_cancelled(shutdown_branch,
                               [&] {
                                 logger.debug(
                                     "execution driver shutting down: no more workloads taken");
                                 accepting = false;
                               }),
        task_kit::on_recv(batches,
                          [&](tl::expected<std::vector<PinnedHandle>, task_kit::WaitError> batch) {
                            if (!batch) {
                              logger.debug("pinned channel closed");
                              accepting = false;
                              queue_open = false;
                              batches_parked = never_ready(batches);
                              return;
                            }
                            if (!accepting) {
                              logger.debug(
                                  "pinned workloads received after the intake closed; releasing",
                                  {{"count", batch->size()}});
                              return;  // dropping the handles releases every pin
                            }
                            start_drives(*batch);
                          }),
        task_kit::on_recv(done_rx, [&](tl::expected<DriveDone, task_kit::WaitError> done) {
          if (!done) return;
          drives.erase(done->drive);
          if (done->panic) logger.error("a VM drive panicked", {{"join_error", *done->panic}});
        }));
  }
  // Every drive has reported its end; its thread may still be releasing the drive's captures.
  threads.join();
}

}  // namespace trelvon::execution_driver
