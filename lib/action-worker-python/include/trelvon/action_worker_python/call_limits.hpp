// The limits of the calls a worker holds and has not begun: the instant, on the worker's own
// clock (`limit_clock_ns`), from which a call must not begin unless the node has given it a later
// one. The node reckons each limit from its call's request lock and the worker's clock, which it
// measures (`WorkerHello.clock_ns`, `Ack.clock_ns`); the worker never compares the node's clock
// with its own.
//
//   CallLimits limits;
//   limits.track(id, dispatch.begin_by_ns());          // as the dispatch is taken
//   // the asker thread:  while (auto ids = limits.wait_due()) ask(*ids);
//   limits.update(id, answer);                          // the node's answer (`CallLimits`)
//   if (limits.begin(id) <= limit_clock_ns()) withhold; // at the last step before the call
//
// A call that waits inside the worker (for a thread, for Python's lock, for the asyncio loop)
// is asked about once half of what its limit gave it has gone, and again as each answer's half
// goes (at most every `min_ask_gap`), until it begins or the node answers that it must not
// (1). So a call whose lock the node still holds begins when the worker can run it, and one
// whose lock was lost never does: a worker frozen with a dispatch unread finds its limit passed
// by its own clock, which ran on.
//
// The node keeps a measure of the worker's clock that it lowers by the clocks' largest drift as
// time passes without a reading (500 ppm: hours make seconds). So that a worker idle for hours
// does not get its next dispatches stamped early (past their limit as they arrive), the asker
// also sends the worker's clock alone (a request about no call) once `clock_report_gap_ns` has
// passed since its last request: the node's reading is never older than that (plus the last
// dispatch's `Ack`, which carries the clock too).
//
// Threads: any; one mutex, held for map updates only. `wait_due` by one asker thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace trelvon::action_worker_python {

// The clock of the calls' limits: CLOCK_BOOTTIME in nanoseconds (it runs on through a stopped
// process and a suspended machine).
[[nodiscard]] std::uint64_t limit_clock_ns() noexcept;

class CallLimits {
 public:
  // The shortest time between two requests about one call.
  static constexpr std::uint64_t min_ask_gap_ns = 250'000'000;
  // The most ids `wait_due` returns at once.
  static constexpr std::size_t max_ids_per_request = 65536;
  // The longest time between two requests (a clock report when no call is due): the node's
  // measure of the worker's clock is lowered by at most 30 ms in that time.
  static constexpr std::uint64_t clock_report_gap_ns = 60'000'000'000;

  // The clock the limits are on (`limit_clock_ns`; tests give one of their own).
  using Clock = std::uint64_t (*)() noexcept;
  explicit CallLimits(Clock clock = &limit_clock_ns);

  // A call taken with its limit (not 0).
  void track(std::uint64_t delivery_id, std::uint64_t begin_by_ns);
  // The node's answer about a tracked call (ignored for one no longer tracked).
  void update(std::uint64_t delivery_id, std::uint64_t begin_by_ns);
  // The call begins now: its latest limit, and it is no longer tracked; nothing when it was not
  // tracked.
  [[nodiscard]] std::optional<std::uint64_t> begin(std::uint64_t delivery_id);
  // The call is answered (or dropped) without beginning.
  void untrack(std::uint64_t delivery_id);

  // Waits until some tracked calls are due to be asked about, or the node is due a reading of the
  // worker's clock (`clock_report_gap_ns` since the last request), and returns the calls' ids
  // (at most `max_ids_per_request`; none: the clock alone); nothing once closed.
  [[nodiscard]] std::optional<std::vector<std::uint64_t>> wait_due();
  // Ends `wait_due` for good.
  void close();

  [[nodiscard]] std::size_t tracked() const;

 private:
  struct Entry {
    std::uint64_t begin_by_ns;
    std::uint64_t ask_at_ns;
  };
  // Under the mutex: the entry's next request time from now; wakes the asker when it comes
  // before what the asker waits for.
  void schedule(Entry& entry, std::uint64_t now);

  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable due_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // What the asker waits for; 0 while it is not waiting (it looks at every entry before it
  // waits again).
  std::uint64_t asker_wakes_at_ = 0;
  std::uint64_t last_request_ns_;  // when `wait_due` last returned (at first: the start)
  bool closed_ = false;
};

}  // namespace trelvon::action_worker_python
