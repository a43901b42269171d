// Every wait of the process for a run's outcome, polled together on one thread, so that the
// database sees one statement per round however many calls wait.
//
//   auto waits = OutcomeWaits::start(outcomes, {});   // the poll thread
//   (*waits)->add(vm_id, interval, std::make_unique<CallWaiter>(std::move(call)));
//   ...
//   (*waits)->stop();   // remaining waits fail with Stopped
//
// Rounds: a new wait is polled at once (an outcome stored already answers at once); waits that
// arrive together, or while a statement runs, share the next statement. After that a wait is
// polled again at the first tick (every `Options::tick`, 0.1 s) at which its interval since its
// last poll has passed, its first poll counting as made at the tick before it (so a wait at
// the floor is polled at every tick from the next one on): one "poll:vm_execution_results" per
// round asks for every instance that has a wait due (`max_keys` instances per statement at most,
// and at most `max_bytes` of stored outcomes: the ids whose outcomes would take a statement past
// its bytes go in the next statement of the round, and the waits a statement ends are answered
// before the next one is sent). A statement cancelled at its time limit is sent again, at the
// next tick, carrying half the bytes (down to one outcome); the bound grows back, doubling, with
// each statement that reads everything it asks for.
// After a wait's first empty poll, one "select:vm_runtime_snapshots_existing" per round checks the
// instances of all such waits once; a missing instance ends its waits as NotFound, and a wait that
// passed the check never ends as NotFound. A statement that met an outage of the database (the
// pool's `Error::outage`: it gave up waiting for a lock held elsewhere, at the pool's time limit
// or for a free connection; the database could not be reached, as while it restarts; the
// connection broke or its hung server cost it) is logged at WARN (at the first such round, then
// at most every 5 s while they last, and at INFO once a round gets through again), and its waits
// are polled again at the next tick: they go on waiting however long the outage lasts. Any other
// failure of a statement fails every wait it polled for.
//
// Each wait ends exactly once, and nothing of it stays afterwards: by its outcome or failure
// (`OutcomeWaiter::answer` / `fail`), by its waiter reporting `given_up` (the caller cancelled or
// its deadline passed; checked at every round and tick, so such a wait ends within one tick,
// unanswered), or by the stop (`fail` with Stopped). The thread ticks only while waits exist;
// without any it sleeps until the next `add` or the stop.
//
// Lifecycle: `start` spawns the poll thread; `stop` (also the destructor) ends it after its
// current statement, fails every remaining wait with Stopped, joins the thread, and makes later
// `add`s fail their waiters with Stopped at once. Threads: `add`, `stop` and `counts` from any
// thread (`add` takes a short lock and never waits for a statement). Waiter callbacks run
// outside the lock and must not block: the answers and failures of a round run on
// `Options::workers` when given, `answer_slice` waits to a job, so that thousands of waits ended
// by one round are answered side by side (on the poll thread when there are no workers or they
// refuse the job); the Stopped failures of `stop` run on the poll thread. A waiter is destroyed
// where its last callback ran (a dropped one on the poll thread; one `add` refuses on the
// caller's). The workers must outlive the waits' use of them: stop the waits first.
#pragma once

#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/task_kit/worker_pool.hpp>
#include <trelvon/workflow_service_vm_runtimes/outcome.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace trelvon::workflow_service_vm_runtimes {

// The caller's side of one wait.
class OutcomeWaiter {
 public:
  virtual ~OutcomeWaiter() = default;
  // The run's outcome. Called at most once, on the poll thread; must not block.
  virtual void answer(const Outcome& outcome) = 0;
  // Why the wait failed (NotFound, a statement's error, a blob that does not decode, Stopped).
  // Called at most once, instead of `answer`, on the poll thread (or in `add`); must not block.
  virtual void fail(const WaitForOutcomeError& error) = 0;
  // True once the caller no longer wants an answer; the wait is then dropped unanswered.
  // Called under the waits' lock: must be cheap and must not call back into `OutcomeWaits`.
  [[nodiscard]] virtual bool given_up() const { return false; }
};

class OutcomeWaits {
 public:
  struct Options {
    // The poll rounds' period: the shortest interval at which a wait is polled again.
    task_kit::Duration tick = std::chrono::milliseconds(100);
    // Instances per statement at most.
    std::size_t max_keys = 10000;
    // Bytes of stored outcomes per statement at most (the first row's always).
    std::size_t max_bytes = batcher::default_max_bytes;
    // Tests pass a ManualClock; it must outlive the waits.
    const task_kit::Clock* clock = nullptr;  // the real steady clock
    // Where the waits ended by a round are answered (null: on the poll thread), and how many
    // to a job.
    task_kit::WorkerPool* workers = nullptr;
    std::size_t answer_slice = 64;
  };

  // What the poll thread has done so far, and what it holds.
  struct Counts {
    std::uint64_t rounds = 0;      // rounds finished (ticks and rounds of new waits)
    std::uint64_t ticks = 0;       // of them, ticks
    std::uint64_t statements = 0;  // statements sent (polls and existence checks)
    std::size_t waits = 0;         // waits not ended yet
    std::size_t unpolled = 0;      // of them, waits not polled yet
    bool in_round = false;         // a round has started and not finished
  };

  [[nodiscard]] static tl::expected<std::unique_ptr<OutcomeWaits>, task_kit::SpawnError> start(
      OutcomePollingService outcomes, Options options);
  ~OutcomeWaits();
  OutcomeWaits(const OutcomeWaits&) = delete;
  OutcomeWaits& operator=(const OutcomeWaits&) = delete;

  // Waits for `vm_id`'s outcome, polling it at least `interval` apart (rounded up to the tick).
  // After `stop`, fails `waiter` with Stopped at once.
  void add(InstanceId vm_id, task_kit::Duration interval, std::unique_ptr<OutcomeWaiter> waiter);

  void stop();

  [[nodiscard]] Counts counts() const;

 private:
  struct Entry {
    InstanceId vm_id;
    task_kit::Duration interval;
    task_kit::TimePoint due;  // polled at the first tick at or after it
    bool fresh = true;        // not polled yet: polled at once
    bool exists = false;      // the existence check passed
    std::uint64_t round = 0;  // the last round that polled it
    std::unique_ptr<OutcomeWaiter> waiter;
  };

  // The end of the waits on an instance: its outcome, or the failure of its poll.
  using Ended = tl::expected<Outcome, WaitForOutcomeError>;
  // A wait a round ended, and how (one of the two is set; both point into the round's maps).
  struct Finish {
    std::unique_ptr<OutcomeWaiter> waiter;
    const Ended* ended = nullptr;
    const WaitForOutcomeError* failed = nullptr;
  };

  OutcomeWaits(OutcomePollingService outcomes, Options options);
  void run();
  // Hands `finished` to the workers in slices (or settles them here); `ended` and
  // `unconfirmed` own what the slices point into.
  void answer(std::vector<Finish> finished, std::shared_ptr<const void> ended,
              std::shared_ptr<const void> unconfirmed);
  static void settle(std::vector<Finish>& finished);
  // One round: a tick's at its scheduled time `at`, or one of new waits only, whose intervals
  // count from `at`, the grid's last tick (now when there is no grid yet).
  void poll_round(task_kit::TimePoint at, bool tick);
  // Ends the waits `round` polled whose instances are in `outcomes` (one statement's), and hands
  // them to `answer`.
  void finish(std::uint64_t round, std::shared_ptr<std::unordered_map<InstanceId, Ended>> outcomes);
  void fail_remaining();
  // Logs a round whose polls met an outage (`because`: the first error), paced; a round
  // without one ends the outage.
  void note_outage(const std::optional<std::string>& because, std::size_t instances);

  const OutcomePollingService outcomes_;
  const Options options_;
  const task_kit::Clock& clock_;
  // The bytes the next poll statement carries at most (the poll thread's own).
  std::size_t read_bytes_;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> waits_;
  std::uint64_t next_id_ = 1;
  std::uint64_t round_ = 0;        // rounds started
  std::uint64_t rounds_done_ = 0;  // rounds finished
  std::uint64_t ticks_ = 0;
  bool stopped_ = false;
  // The rounds in a row whose polls met an outage (the poll thread's own).
  struct OutageStreak {
    std::uint64_t rounds = 0;
    task_kit::TimePoint since{};
    task_kit::TimePoint logged{};
  } outage_;

  task_kit::Notify arrived_;
  task_kit::CancellationToken stop_;
  std::atomic<std::uint64_t> statements_{0};
  std::mutex join_mutex_;
  task_kit::Thread thread_;
};

}  // namespace trelvon::workflow_service_vm_runtimes
