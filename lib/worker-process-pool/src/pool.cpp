#include <trelvon/log/log.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/worker_process_pool/pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

namespace trelvon::worker_process_pool {

namespace {

const log::Logger logger{"trelvon_worker_process_pool"};

using Clock = std::chrono::steady_clock;

void record_recycle_outcome(std::string_view outcome) {
  metrics::counter("trelvon_worker_process_pool_recycles_total",
                   {{"outcome", std::string(outcome)}})
      .increment(1);
}

}  // namespace

// Where worker ends are reported. Ends reported while no function is set (before the pool
// loop runs) are kept and handed over when one is set, so no dead worker goes unreplaced.
struct Pool::EndedHook {
  std::mutex mutex;
  WorkerEndedFn fn;
  bool closed = false;  // the pool is gone
  std::vector<RecycleDue> pending;
  // Cancelled once the pool stops: workers that end from then on are part of the stop.
  task_kit::CancellationToken stopping;
};

std::function<void()> Pool::ended_callback(const std::shared_ptr<EndedHook>& hook,
                                           RecycleDue worker) {
  return [hook, worker] {
    WorkerEndedFn fn;
    {
      std::lock_guard lock(hook->mutex);
      if (hook->closed) return;
      // Still reported while the pool stops, so that the slot search skips the worker; its
      // replacement is refused then.
      if (hook->stopping.is_cancelled()) {
        logger.debug("worker ended while the pool stops",
                     {{"worker_idx", worker.worker_index}, {"generation", worker.generation}});
      } else {
        logger.warn("worker ended unexpectedly",
                    {{"worker_idx", worker.worker_index}, {"generation", worker.generation}});
      }
      if (!hook->fn) {
        hook->pending.push_back(worker);
        return;
      }
      fn = hook->fn;
    }
    fn(worker);
  };
}

std::string InitError::message() const {
  if (attempts > 1) {
    return fmt::format("unable to spawn worker with index {} ({} attempts): {}", worker_index,
                       attempts, error.message());
  }
  return fmt::format("unable to spawn worker with index {}: {}", worker_index, error.message());
}

std::string InitError::debug() const {
  return fmt::format("WorkerSpawn {{ worker_index: {}, error: {}, attempts: {} }}", worker_index,
                     error.debug(), attempts);
}

bool InitError::attach_timed_out() const {
  return std::holds_alternative<worker_process::SpawnError::ReservationWaitTimeout>(error.kind);
}

tl::expected<std::shared_ptr<Pool>, InitError> Pool::create(
    PoolOptions options, std::shared_ptr<const worker_process::Spec> spec,
    std::shared_ptr<Registry> registry, const task_kit::CancellationToken& stop) {
  const std::size_t count = options.count;
  if (count == 0) {
    logger.error("a worker pool needs at least one worker");
    std::abort();
  }
  logger.info("spawning python worker pool",
              {{"count", count},
               {"max_action_lifecycle", options.max_action_lifecycle
                                            ? std::to_string(*options.max_action_lifecycle)
                                            : std::string("none")}});
  auto hook = std::make_shared<EndedHook>();
  hook->stopping = stop;
  const std::uint32_t attempts = std::max<std::uint32_t>(1, options.start_attempts);
  // Every worker starts, attaches and times out concurrently, each on a thread of its own; a
  // worker that is merely slow to attach is started again, and the first that fails for good
  // interrupts the others, so the start-up fails at once with its cause.
  const task_kit::CancellationToken starting = stop.child();
  std::vector<
      std::optional<tl::expected<worker_process::SpawnedWorker, worker_process::SpawnError>>>
      results(count);
  std::vector<std::uint32_t> tries(count, 1);
  std::vector<task_kit::Thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    // The first start of each worker is prepared here, in index order; a new start, on its
    // thread, with a reservation of its own.
    auto first = Registry::reserve(registry);
    auto first_params = spec->prepare_spawn_params(first.id());
    auto thread = task_kit::Thread::spawn(
        {.name = "worker-spawn", .stack_size = task_kit::task_stack_size},
        [&results, &tries, &spec, &registry, i, attempts, starting, hook, first = std::move(first),
         first_params = std::move(first_params)]() mutable {
          try {
            for (std::uint32_t attempt = 1;; ++attempt) {
              auto reservation = attempt == 1 ? std::move(first) : Registry::reserve(registry);
              auto params = attempt == 1 ? std::move(first_params)
                                         : spec->prepare_spawn_params(reservation.id());
              const auto timeout = params.attach_timeout;
              auto spawned =
                  worker_process::spawn(std::move(reservation), std::move(params), starting,
                                        ended_callback(hook, RecycleDue{i, i}));
              tries[i] = attempt;
              const bool timed_out =
                  !spawned &&
                  std::holds_alternative<worker_process::SpawnError::ReservationWaitTimeout>(
                      spawned.error().kind);
              if (timed_out && attempt < attempts && !starting.is_cancelled()) {
                const auto& late = std::get<worker_process::SpawnError::ReservationWaitTimeout>(
                    spawned.error().kind);
                log::Fields fields{
                    {"worker_idx", i},
                    {"attempt", attempt},
                    {"attempts", attempts},
                    {"attach_timeout_ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()}};
                if (late.importing.empty()) {
                  logger.warn("worker did not attach in time; starting it again", fields);
                } else {
                  // Named: an import that hangs hangs again, whatever the bound.
                  fields.emplace_back("module", late.importing);
                  fields.emplace_back("stalled", late.stalled);
                  logger.warn(
                      "worker did not attach in time; starting it again (it was alive "
                      "and still importing the user module " +
                          late.importing + ")",
                      fields);
                }
                continue;
              }
              results[i].emplace(std::move(spawned));
              if (!*results[i]) starting.cancel();
              return;
            }
          } catch (...) {
            logger.error("worker spawn thread failed", {{"worker_idx", i}});
            starting.cancel();
          }
        });
    if (!thread) {
      results[i].emplace(
          tl::unexpected(worker_process::SpawnError{worker_process::SpawnError::Spawn{
              managed_process::IoError::from_errno(thread.error().code)}}));
      starting.cancel();
      continue;
    }
    threads.push_back(std::move(*thread));
  }

  for (auto& t : threads) t.join();

  std::vector<WorkerState> workers;
  std::optional<InitError> failure;
  for (std::size_t i = 0; i < count; ++i) {
    auto& r = results[i];
    if (r && *r) {
      workers.push_back(WorkerState{std::move((*r)->handle), std::move((*r)->sender)});
      continue;
    }
    InitError error{
        i, r ? r->error() : worker_process::SpawnError{worker_process::SpawnError::Interrupted{}},
        tries[i]};
    // The cause, rather than a worker that the cause interrupted.
    const bool interrupted =
        std::holds_alternative<worker_process::SpawnError::Interrupted>(error.error.kind);
    if (!failure ||
        (!interrupted &&
         std::holds_alternative<worker_process::SpawnError::Interrupted>(failure->error.kind))) {
      failure = std::move(error);
    }
  }
  if (failure) {
    if (stop.is_cancelled()) {
      logger.info("worker pool start interrupted by the stop; stopping the workers started",
                  {{"count", workers.size()}});
    } else {
      // The cause is the start's error, which its caller reports: said here again, a failed
      // start would show it twice.
      logger.warn(
          fmt::format("failed to spawn worker, cleaning up {} already spawned", workers.size()),
          {{"worker_index", failure->worker_index}});
    }
    for (auto& w : workers) (void)std::move(w.handle).shutdown();
    workers.clear();
    results.clear();  // workers after the failed index are killed without the graceful stop
    return tl::unexpected(std::move(*failure));
  }
  logger.info("worker pool ready", {{"count", count}});
  metrics::gauge("trelvon_worker_process_pool_workers").set(static_cast<double>(count));
  const std::uint64_t capacity =
      options.concurrency > std::numeric_limits<std::uint64_t>::max() / count
          ? std::numeric_limits<std::uint64_t>::max()
          : options.concurrency * count;
  metrics::gauge("trelvon_worker_process_pool_action_capacity").set(static_cast<double>(capacity));
  return std::make_shared<Pool>(options, std::move(spec), std::move(registry), stop,
                                std::move(hook), std::move(workers));
}

// The counts of one worker process. Replaced at its index with the process, and kept alive by
// the slots taken on it, so that what the old process still runs is counted there and not on
// its replacement.
struct Pool::Process {
  Process(std::size_t index, std::uint64_t generation) : index(index), generation(generation) {}
  const std::size_t index;
  const std::uint64_t generation;
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> handed_out{0};  // actions of its lifecycle
  std::atomic<std::uint64_t> completed{0};
  std::atomic<bool> ended{false};
  // Its lifecycle replacement is held back or failed: it serves past the limit until one is in.
  std::atomic<bool> past_limit{false};
  std::atomic<bool> replaced{false};
  // Told when its last slot is given back once it was replaced: its drain waits for that.
  task_kit::Notify idle;
};

Pool::Pool(PoolOptions options, std::shared_ptr<const worker_process::Spec> spec,
           std::shared_ptr<Registry> registry, task_kit::CancellationToken stop,
           std::shared_ptr<EndedHook> hook, std::vector<WorkerState> workers)
    : count_(workers.size()),
      concurrency_(options.concurrency),
      max_action_lifecycle_(options.max_action_lifecycle),
      spec_(std::move(spec)),
      registry_(std::move(registry)),
      stop_(stop.child()),
      ended_hook_(std::move(hook)),
      workers_(std::move(workers)),
      replacements_(count_, options.max_draining > 0 ? options.max_draining : count_, stop_),
      next_generation_(count_),
      acquired_total_(metrics::counter("trelvon_worker_process_pool_actions_acquired_total")),
      released_total_(metrics::counter("trelvon_worker_process_pool_actions_released_total")),
      completed_total_(metrics::counter("trelvon_worker_process_pool_actions_completed_total")),
      last_completed_(
          metrics::gauge("trelvon_worker_process_pool_last_action_completed_timestamp_seconds")) {
  processes_.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) processes_.push_back(std::make_shared<Process>(i, i));
  std::lock_guard lock(ended_hook_->mutex);
  ended_hook_->stopping = stop_;
}

Pool::~Pool() {
  std::lock_guard lock(ended_hook_->mutex);
  ended_hook_->fn = nullptr;
  ended_hook_->closed = true;
  ended_hook_->pending.clear();
}

void Pool::set_worker_ended(WorkerEndedFn fn) {
  std::vector<RecycleDue> pending;
  {
    std::lock_guard lock(ended_hook_->mutex);
    ended_hook_->fn = fn;
    if (fn) pending.swap(ended_hook_->pending);
  }
  for (const auto& worker : pending) fn(worker);
}

std::optional<Pool::Slot> Pool::acquire() {
  // Under the read lock, so that the counters and the sender belong to one process: a
  // replacement swaps them under the write lock.
  std::shared_lock lock(workers_mutex_);
  if (workers_.size() != count_) return std::nullopt;  // shut down
  // Once the pool stops no replacement can come: the workers then serve what still waits,
  // whatever they ran, rather than leave it waiting until the stop gives up on it.
  const bool limited = max_action_lifecycle_.has_value() && !stop_.is_cancelled();
  const std::uint64_t start = cursor_.fetch_add(1);
  // Workers within their limit first. A worker serving past its limit (its replacement is held
  // back or failed) takes an action only when none of them has a slot free: it runs as few
  // actions past its limit as the load allows, yet no call waits while it could run it.
  bool past_limit_skipped = false;
  for (const bool past_limit_pass : {false, true}) {
    if (past_limit_pass && !past_limit_skipped) break;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t idx = (start + i) % count_;
      const std::shared_ptr<Process>& process = processes_[idx];
      if (process->ended.load()) continue;
      const bool past_limit = process->past_limit.load();
      if (past_limit_pass && !past_limit) continue;
      // One action of the lifecycle first, given back when no slot is free.
      auto& handed = process->handed_out;
      const std::uint64_t before = handed.fetch_add(1);
      if (limited && before >= *max_action_lifecycle_ && (!past_limit || !past_limit_pass)) {
        past_limit_skipped = past_limit_skipped || past_limit;
        handed.fetch_sub(1);
        continue;
      }
      auto& counter = process->in_flight;
      std::uint64_t current = counter.load();
      bool taken = false;
      while (current < concurrency_) {
        if (counter.compare_exchange_weak(current, current + 1)) {
          taken = true;
          break;
        }
      }
      if (!taken) {
        handed.fetch_sub(1);
        continue;
      }
      acquired_total_.increment(1);
      Slot slot{idx, workers_[idx].sender, process->generation, std::nullopt, process};
      if (limited && before + 1 == *max_action_lifecycle_) {
        logger.debug("worker handed the last action of its lifecycle; recycle due",
                     {{"worker_idx", idx},
                      {"generation", slot.generation},
                      {"max_lifecycle", *max_action_lifecycle_}});
        slot.due = RecycleDue{idx, slot.generation};
      }
      return slot;
    }
  }
  return std::nullopt;
}

void Pool::release_slot(const std::shared_ptr<Process>& process) {
  auto& counter = process->in_flight;
  std::uint64_t current = counter.load();
  do {
    if (current == 0) {
      logger.warn("release_slot called with zero in-flight count",
                  {{"worker_idx", process->index}, {"generation", process->generation}});
      return;
    }
  } while (!counter.compare_exchange_weak(current, current - 1));
  // The drain reads the count after `replaced` is set, and this reads `replaced` after the
  // count: one of the two sees the other.
  if (current == 1 && process->replaced.load()) process->idle.notify_one();
  released_total_.increment(1);
}

std::optional<RecycleDue> Pool::record_completion(const std::shared_ptr<Process>& process) {
  release_slot(process);
  completed_total_.increment(1);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  last_completed_.set(now.count() < 0 ? 0.0 : std::chrono::duration<double>(now).count());
  const std::uint64_t n = process->completed.fetch_add(1) + 1;
  // Due once the worker has been handed its last action: it takes no more, so waiting for all
  // of them to complete would only keep its index idle longer. Not while it serves past its
  // limit: its replacement is being retried, at the pace of its own back-off, or held back.
  // Not once it was replaced: its completions are those of a draining worker.
  if (max_action_lifecycle_ && !process->replaced.load() &&
      process->handed_out.load() >= *max_action_lifecycle_ && !process->past_limit.load()) {
    logger.debug("worker at or past its action lifecycle limit; recycle due",
                 {{"worker_idx", process->index},
                  {"generation", process->generation},
                  {"action_count", n},
                  {"max_lifecycle", *max_action_lifecycle_}});
    return RecycleDue{process->index, process->generation};
  }
  return std::nullopt;
}

Pool::SenderRef Pool::sender(std::size_t idx) const {
  std::shared_lock lock(workers_mutex_);
  return SenderRef{workers_[idx].sender, processes_[idx]->generation};
}

std::shared_ptr<Pool::Process> Pool::current(std::size_t idx) const {
  std::shared_lock lock(workers_mutex_);
  return processes_[idx];
}

void Pool::mark_ended(RecycleDue worker) {
  const auto process = current(worker.worker_index);
  if (process->generation == worker.generation) process->ended.store(true);
}

tl::expected<void, worker_process::SpawnError> Pool::recycle_worker(
    RecycleDue worker, ReplaceReason reason, const std::function<void()>& on_available,
    const NextFn& on_next) {
  const std::size_t idx = worker.worker_index;
  // A place among the draining workers passes to a held-back replacement: the caller runs it.
  const bool pass = static_cast<bool>(on_next);
  const auto passed = [&on_next](std::optional<RecycleDue> next) {
    if (next) on_next(*next, ReplaceReason::Lifecycle);
  };
  // Runs what was reported for the index while its claim was held.
  const auto run = [&](const std::vector<Replacements::Next>& next) {
    for (const auto& n : next) {
      logger.debug("running a recycle kept while another replacement held the index",
                   {{"worker_idx", n.worker.worker_index}, {"generation", n.worker.generation}});
      if (on_next) {
        on_next(n.worker, n.reason);
      } else if (auto again = recycle_worker(n.worker, n.reason, on_available); !again) {
        logger.warn("worker replacement failed",
                    {{"worker_idx", n.worker.worker_index}, {"error", again.error().message()}});
      }
    }
  };
  const auto interrupted = [] {
    return tl::unexpected(worker_process::SpawnError{worker_process::SpawnError::Interrupted{}});
  };
  Replacements::Claim claim;
  while ((claim = replacements_.claim(worker, reason, Clock::now())) ==
         Replacements::Claim::BackingOff) {
    // The worker's last start failed: it waits out its pause holding no place and no turn (one
    // kept for it passes on), whichever way this replacement came, then claims again.
    passed(replacements_.forget_held_back(worker, pass));
    const Instant until = replacements_.retry_at(idx);
    logger.debug("replacement waits out the pause after a failed start",
                 {{"worker_idx", idx},
                  {"generation", worker.generation},
                  {"failures", replacements_.failures(idx)},
                  {"pause_left_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::min(until, Clock::now()))
                                        .count()}});
    if (!task_kit::sleep_until(task_kit::Deadline::at(until), stop_)) return interrupted();
  }
  switch (claim) {
    case Replacements::Claim::Refused:
      // A place kept for it goes back to the bound: nothing runs it any more.
      (void)replacements_.forget_held_back(worker, false);
      return interrupted();
    case Replacements::Claim::Stale:
      logger.debug("recycle reported for a worker already replaced; ignored",
                   {{"worker_idx", idx}, {"generation", worker.generation}});
      record_recycle_outcome("ignored_replaced");
      passed(replacements_.forget_held_back(worker, pass));
      return {};
    case Replacements::Claim::Kept:
      logger.debug("recycle reported while one is in progress; kept until it ends",
                   {{"worker_idx", idx}, {"generation", worker.generation}});
      record_recycle_outcome("kept_in_progress");
      return {};
    case Replacements::Claim::BackingOff:
    case Replacements::Claim::Taken:
      break;
  }
  // A lifecycle replacement leaves a live worker draining: it takes a place among the draining
  // workers from its start to the end of the drain. A worker that ended drains nothing.
  const bool counted = reason == ReplaceReason::Lifecycle;
  if (counted) {
    if (auto held = replacements_.take_place(worker)) {
      record_recycle_outcome("deferred_draining");
      {
        // Serves on past its limit until its turn comes: every call would wait otherwise.
        std::shared_lock lock(workers_mutex_);
        if (processes_[idx]->generation == worker.generation) {
          processes_[idx]->past_limit.store(true);
        }
      }
      const log::Fields fields{{"worker_idx", idx},
                               {"generation", worker.generation},
                               {"draining", held->draining},
                               {"max_draining_workers", replacements_.max_draining()}};
      if (held->warn) {
        logger.warn(
            fmt::format("{} replaced workers still drain, the bound TRELVON_MAX_DRAINING_WORKERS "
                        "({}); a worker past its lifecycle limit serves on until a drain ends",
                        held->draining, replacements_.max_draining()),
            fields);
      } else {
        logger.debug("replacement held back until a drain ends", fields);
      }
      if (on_available) on_available();
      // A place passed to it meanwhile, kept while the claim was held, runs now.
      run(replacements_.release(idx));
      return {};
    }
  }
  const std::uint64_t new_generation = next_generation_.fetch_add(1);
  std::optional<tl::expected<worker_process::SpawnedWorker, worker_process::SpawnError>> spawned;
  try {
    auto reservation = Registry::reserve(registry_);
    auto params = spec_->prepare_spawn_params(reservation.id());
    spawned.emplace(
        worker_process::spawn(std::move(reservation), std::move(params), stop_,
                              ended_callback(ended_hook_, RecycleDue{idx, new_generation})));
  } catch (...) {
    // Neither the claim nor the place may be lost with the start.
    if (counted) passed(replacements_.give_back_place(pass));
    run(replacements_.release(idx, Replacements::Next{worker, reason}));
    throw;
  }
  if (!*spawned) {
    record_recycle_outcome("spawn_failed");
    // The worker pauses before its next start, whichever way that comes; the place this start
    // held goes to a worker whose pause is over.
    (void)replacements_.failed(idx, Clock::now());
    // Every call would wait for a worker that may never come: the old one, still there,
    // serves on past its limit until a later attempt succeeds.
    if (reason == ReplaceReason::Lifecycle && !stop_.is_cancelled() &&
        !current(idx)->past_limit.exchange(true)) {
      logger.warn(
          "worker replacement failed; the worker serves past its lifecycle limit until "
          "one starts",
          {{"worker_idx", idx},
           {"generation", worker.generation},
           {"error", (*spawned).error().message()}});
    }
    if (counted) passed(replacements_.give_back_place(pass));
    // The caller starts this one again (after the pause); what else was reported meanwhile runs
    // now.
    run(replacements_.release(idx, Replacements::Next{worker, reason}));
    return tl::unexpected(std::move((*spawned).error()));
  }
  WorkerState old{std::move((*spawned)->handle), std::move((*spawned)->sender)};
  std::optional<RecycleDue> freed;
  std::shared_ptr<Process> retired;
  {
    auto fresh = std::make_shared<Process>(idx, new_generation);
    std::unique_lock lock(workers_mutex_);
    std::swap(workers_[idx], old);
    retired = std::exchange(processes_[idx], std::move(fresh));
    retired->replaced.store(true);
    // A worker that ended while its lifecycle replacement was held back needs it no more.
    freed = replacements_.swapped(idx, new_generation, pass);
  }
  // What was reported for the replacement while the claim was held (it ended at once, or was
  // handed its last action) runs once the claim is dropped; reports for the replaced worker are
  // stale.
  const auto kept = replacements_.release(idx);
  record_recycle_outcome(reason == ReplaceReason::Lifecycle ? "recycled" : "replaced_ended");
  logger.debug("recycled worker", {{"worker_idx", idx},
                                   {"old_generation", worker.generation},
                                   {"new_generation", new_generation}});
  // The new worker takes actions from now on, whatever the old one still runs.
  if (on_available) on_available();
  passed(freed);
  run(kept);
  // Held until the old worker has answered what it holds (its stop that follows is bounded),
  // then passed to the replacement held back longest.
  drain(std::move(old), *retired, [&] {
    if (counted) passed(replacements_.give_back_place(pass));
  });
  return {};
}

std::vector<RecycleDue> Pool::held_back() const {
  return replacements_.held_back();
}

void Pool::drain(WorkerState old, Process& retired, const std::function<void()>& answered) const {
  const std::size_t held = retired.in_flight.load();
  if (held > 0) {
    logger.debug("draining replaced worker", {{"pid", old.handle.pid()}, {"slots_held", held}});
  }
  // Every slot taken on it, not only the actions its sender has registered: a slot taken just
  // before the swap may not have reached the sender yet, and its action would go to a worker
  // already stopping. No slot is taken on it after the swap, and each is given back once its
  // action was answered or failed. However long they run: only the end of the pool cuts them
  // (the stop's grace is over).
  bool answered_all = true;
  while (answered_all && retired.in_flight.load() > 0) {
    answered_all = retired.idle.wait(drains_end_).has_value();
  }
  if (!answered_all || !old.sender->wait_idle(task_kit::Deadline::never(), drains_end_)) {
    logger.warn("the pool ends before a replaced worker answered its actions; they are lost",
                {{"pid", old.handle.pid()}, {"pending", old.sender->pending()}});
  }
  answered();
  if (auto stopped = std::move(old.handle).shutdown(); !stopped) {
    logger.warn("replaced worker did not stop cleanly", {{"error", stopped.error().message()}});
  }
}

void Pool::interrupt_replacements() {
  stop_.cancel();
  replacements_.stop();
  drains_end_.cancel();
}

tl::expected<void, managed_process::ShutdownError> Pool::shutdown() {
  tl::expected<void, managed_process::ShutdownError> result;
  std::call_once(shutdown_once_, [&] {
    logger.info("shutting down worker pool", {{"count", count_}});
    stop_.cancel();  // no replacement starts any more, and workers that end now are expected
    replacements_.stop();
    drains_end_.cancel();
    std::vector<WorkerState> workers;
    {
      std::unique_lock lock(workers_mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) {
      auto stopped = std::move(w.handle).shutdown();
      w.sender.reset();
      if (!stopped) {
        result = tl::unexpected(std::move(stopped.error()));
        return;  // the remaining workers are killed as `workers` goes
      }
    }
    logger.info("worker pool shutdown complete");
  });
  return result;
}

std::uint64_t Pool::generation(std::size_t idx) const {
  return current(idx)->generation;
}
std::uint64_t Pool::in_flight(std::size_t idx) const {
  return current(idx)->in_flight.load();
}
std::uint64_t Pool::action_count(std::size_t idx) const {
  return current(idx)->completed.load();
}
std::uint64_t Pool::handed_out(std::size_t idx) const {
  return current(idx)->handed_out.load();
}
bool Pool::serving_past_limit(std::size_t idx) const {
  return current(idx)->past_limit.load();
}

std::vector<int> Pool::pids() const {
  std::shared_lock lock(workers_mutex_);
  std::vector<int> pids;
  for (const auto& w : workers_) pids.push_back(w.handle.pid());
  return pids;
}

}  // namespace trelvon::worker_process_pool
