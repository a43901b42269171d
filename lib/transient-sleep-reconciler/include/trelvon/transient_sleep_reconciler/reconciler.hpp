// The sleeps of one in-memory run, reconciled without a database.
//
//   auto [handler, poller] = make_reconciler(/*skip_sleep=*/false);      // or a ManualClock
//   handler.record(PromiseStateId{3}, duration, /*skip_allowed=*/true);   // the Sleep effect
//   auto batch = poller.take_elapsed();                                   // elapsed sleeps
//   for (auto& s : batch) s.ack->acknowledge();                           // after the snapshot
//
// `Handler::record` inserts the promise id into the recorded set shared by both halves (a
// duplicate is logged at DEBUG "sleep already recorded, ignoring" and dropped), computes the
// deadline on the injected clock (now when `skip_sleep` is set and the sleep allows skipping,
// else now plus the duration, saturating at the end of the time line: a duration too large
// for the clock never wraps into the past), logs DEBUG "recording sleep" and queues the record
// on an unbounded channel; it never fails and never waits. The `Poller` moves queued records
// into a map ordered by deadline and settles every elapsed sleep with None, by deadline and,
// within one deadline, in recording order. It never waits itself: the run's settler waits on
// the poller's record channel and earliest deadline beside its other sources. Each settlement
// carries an `Ack` that removes the id from the recorded set, after which the same id may be
// recorded again. Log target `trelvon_transient_sleep_reconciler`.
//
// Threads: both halves and the acks may run on different threads (the set is behind a mutex,
// held for one insert or removal, never while logging); one thread at a time uses the Poller.
// Lifecycle: the Poller is `exhausted()` only when the Handler is gone and nothing is pending;
// the clock must outlive both halves.
#pragma once

#include <trelvon/nonzero_duration/nonzero_duration.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/vm_driver/driver.hpp>
#include <trelvon/vm_runtime_promise_core/promise_state_id.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace trelvon::transient_sleep_reconciler {

using nonzero_duration::NonZeroDuration;
using task_kit::TimePoint;
using vm_runtime_promise_core::PromiseStateId;

struct SleepRecord {
  PromiseStateId promise_state_id;
  TimePoint deadline;
};

// The ids recorded and not yet acknowledged, shared by the Handler, the Poller and the acks.
struct RecordedSet {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> ids;
};

// Deadline -> promise ids due then, in recording order.
using PendingMap = std::map<TimePoint, std::vector<PromiseStateId>>;

// `now` plus `duration`, saturating at the largest time point.
[[nodiscard]] TimePoint sleep_deadline(TimePoint now, const NonZeroDuration& duration);

class Ack final : public vm_driver::PromiseSettlementAck {
 public:
  Ack(std::shared_ptr<RecordedSet> recorded, PromiseStateId id)
      : recorded_(std::move(recorded)), id_(id) {}
  // Forgets the promise id.
  void acknowledge() override;

 private:
  std::shared_ptr<RecordedSet> recorded_;
  PromiseStateId id_;
};

// Removes every entry whose deadline is not after `now` and returns its settlements
// (resolved with None, each with an Ack), in deadline then recording order.
[[nodiscard]] std::vector<vm_driver::PromiseSettlement> collect_elapsed(
    PendingMap& pending, const std::shared_ptr<RecordedSet>& recorded, TimePoint now);
// The smallest deadline, or none when nothing is pending.
[[nodiscard]] std::optional<TimePoint> earliest_deadline(const PendingMap& pending);

class Handler {
 public:
  Handler(task_kit::Sender<SleepRecord> records, std::shared_ptr<RecordedSet> recorded,
          bool skip_sleep, const task_kit::Clock& clock)
      : records_(std::move(records)),
        recorded_(std::move(recorded)),
        skip_sleep_(skip_sleep),
        clock_(&clock) {}

  void record(PromiseStateId id, const NonZeroDuration& duration, bool skip_allowed);

 private:
  task_kit::Sender<SleepRecord> records_;
  std::shared_ptr<RecordedSet> recorded_;
  bool skip_sleep_;
  const task_kit::Clock* clock_;
};

class Poller {
 public:
  Poller(task_kit::Receiver<SleepRecord> records, std::shared_ptr<RecordedSet> recorded,
         const task_kit::Clock& clock)
      : records_(std::move(records)), recorded_(std::move(recorded)), clock_(&clock) {}

  // The pieces of one wait, for the settler that waits on this source beside others:
  // move queued records into the map and collect what has elapsed (never waits)...
  [[nodiscard]] std::vector<vm_driver::PromiseSettlement> take_elapsed();
  // ...then wait on `records()` (unless `records_closed()`) and `earliest_deadline()` on
  // `clock()`, handing a received record to `add` or a closed channel to `mark_closed`.
  [[nodiscard]] std::optional<TimePoint> earliest_deadline() const;
  task_kit::Receiver<SleepRecord>& records() { return records_; }
  [[nodiscard]] bool records_closed() const { return records_closed_; }
  void add(const SleepRecord& record);
  void mark_closed() { records_closed_ = true; }
  // Closed with nothing pending: no settlement can ever come.
  [[nodiscard]] bool exhausted() const { return records_closed_ && pending_.empty(); }
  const task_kit::Clock& clock() const { return *clock_; }

 private:
  task_kit::Receiver<SleepRecord> records_;
  std::shared_ptr<RecordedSet> recorded_;
  const task_kit::Clock* clock_;
  PendingMap pending_;
  bool records_closed_ = false;
};

struct Reconciler {
  Handler handler;
  Poller poller;
};

// The two halves of one run, with an empty set, an empty map and a fresh channel.
[[nodiscard]] Reconciler make_reconciler(bool skip_sleep,
                                         const task_kit::Clock& clock = task_kit::system_clock());

}  // namespace trelvon::transient_sleep_reconciler
