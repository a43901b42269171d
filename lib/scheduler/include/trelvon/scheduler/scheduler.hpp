// The scheduler: turns due schedules into new workflow instances. Every node runs one loop as
// its task "scheduler" (see `trelvon_scheduler_bringup::start`); all nodes poll the same
// `schedules` table, and the registration of an occurrence is fenced on its expected
// `next_run_at`, so each occurrence produces at most one instance however many nodes see it.
//
//   Params params{.poll_interval = 1000ms, .batch_max = 64,
//                 .backend = std::make_shared<PostgresSchedulerBackend>(backend)};
//   auto ended = run(params, stop.child());   // success once `stop` is cancelled
//
// One pass: poll the due schedules at the current UTC time, decode each definition, compute its
// next run from that same poll time (missed occurrences are not made up: a schedule due long
// ago gets one instance and its next run is reckoned from the present), and register the whole
// batch with one statement. After a poll the loop pauses for `poll_interval`, unless the batch
// was full and registered something, in which case more may be due and it polls at once.
//
// A row whose definition does not decode, that has no occurrence at all, or whose next run
// cannot be computed is logged at WARN once for that occurrence and left unchanged. The loop
// remembers such occurrences (name, due time and definition bytes) and leaves them out of the
// following batches, widening the poll by their number so that they never hold back the
// schedules behind them; re-registering the schedule (a new definition or due time) or its
// leaving the due set makes it a new occurrence.
//
// Threads: `run` blocks its caller; `process_due_batch` runs on the caller's thread. Shutdown:
// cancelling the token ends `run` with success while it pauses; a statement in flight runs to
// its end first (the pool's lock timeout and statement time limit bound it). A poll or
// registration that gave up waiting (`backend_postgres::Error::gave_up_waiting`: a lock held
// elsewhere, a server that did not answer in time) wrote nothing: it is logged at WARN
// ("scheduler statement gave up waiting; trying again after the pause") and tried again after
// the pause. Any other failed poll or registration ends `run` with the error.
//
// Log target `trelvon_scheduler`.
#pragma once

#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/scheduler/backend.hpp>
#include <trelvon/scheduler/error.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace trelvon::scheduler {

struct Params {
  // The pause after a poll (`TRELVON_SCHEDULER_POLL_INTERVAL_MS`).
  std::chrono::milliseconds poll_interval{1000};
  // Rows per batch at most (`TRELVON_SCHEDULER_BATCH_MAX`); at least 1.
  std::uint32_t batch_max = 64;
  std::shared_ptr<const Backend> backend{};
  // The UTC time of each poll (tests fix it).
  std::function<UtcMicros()> utc_now = [] { return UtcMicros::now(); };
  // The monotonic clock of the pauses (tests pass a ManualClock).
  const task_kit::Clock* clock = &task_kit::system_clock();
};

// The occurrences skipped by earlier batches, by schedule name: the due time and the definition
// bytes they were skipped with.
class SkippedOccurrences {
 public:
  struct Occurrence {
    UtcMicros next_run_at;
    backend_postgres::Bytes definition;
  };

  [[nodiscard]] bool contains(const DueSchedule& row) const;
  void insert(const DueSchedule& row);
  // Keeps only the occurrences among `rows` (a poll that returned every due row).
  void retain(std::span<const DueSchedule> rows);
  [[nodiscard]] std::size_t size() const { return by_name_.size(); }

 private:
  std::map<std::string, Occurrence, std::less<>> by_name_;
};

// What one batch did.
struct BatchReport {
  std::size_t skipped = 0;     // rows logged and remembered in `skipped`
  std::size_t registered = 0;  // items handed to the registration statement
  std::size_t spawned = 0;
  std::size_t blocked = 0;
  std::size_t not_matched = 0;
};

// Builds one item per usable row (next run computed from `now`) and registers them with one
// statement; skips (logs and remembers) the unusable rows. Fails with `Register`.
[[nodiscard]] tl::expected<BatchReport, Error> process_due_batch(const Backend& backend,
                                                                 std::span<const DueSchedule> rows,
                                                                 UtcMicros now,
                                                                 SkippedOccurrences& skipped);

// The loop; ends with success once `stop` is cancelled, or with the first failed poll or
// registration.
[[nodiscard]] tl::expected<void, Error> run(const Params& params,
                                            const task_kit::CancellationToken& stop);

}  // namespace trelvon::scheduler
