// The book of a pool's replacements: which worker generation holds each index, the per-index
// claims (one replacement of an index runs at a time), the places among the draining workers,
// the lifecycle replacements held back at their bound, and each worker's pause after a failed
// start. No process is started or stopped here: `Pool::recycle_worker` does that between the
// steps below, and a test drives the steps in any order it likes, on a clock of its own (the
// steps that look at a pause are given `now`).
//
// One replacement, as `Pool::recycle_worker` runs it:
//   claim (BackingOff) -> wait until `retry_at`, claim again
//   claim (Taken) -> [lifecycle: take_place -> held back: release, done]
//                 -> start the process -> started: swapped, release -> drain -> give_back_place
//                                      -> failed: failed, [give_back_place] release, claim again
// Every step is atomic (one mutex); any other replacement's steps may come in between.
//
// Pacing: a failed start pauses its worker (the one it was to replace): 0.5 s after the first,
// doubling, at most 30 s. The pause is the worker's, kept here, so every path meets it: a claim
// is refused until it is over (`BackingOff`), whichever way the replacement comes (its own retry,
// a passed place, a kept report, the worker's end). A worker in its pause holds no place and no
// turn among the held back (`failed` takes it out of the queue; the failed replacement, tried
// again, replaces it), so every worker held back has its pause over and a place freed meanwhile
// goes to one of them. Being held back or passed a place ends no pause; only a start that
// succeeds does (`swapped`: a new worker).
//
// Invariants (checked after every step by the pool's state-machine test):
// - No report is lost to a claim. A report met while its index's claim is held (a lifecycle
//   replacement due, a place passed to a held-back one, a worker that ended, a retry after a
//   failed start, the end of the very process the holder starts, reported before it is swapped
//   in) is kept on the index (`claim` answers `Kept`) and handed back by `release`, which the
//   claim's holder then runs (or has run). A report whose worker was replaced in the meantime,
//   or never came in (its start failed), is stale and dropped (`Stale`, or by `release`).
// - Every held-back replacement is at every instant queued (`held_back()`), being started (a
//   replacement that will claim its index runs or is kept on it, or the index's claim holder is
//   starting a process), or replaced (its worker is no longer at its index: `swapped` forgets it
//   and passes a place kept for it on).
// - `draining()` equals the places in use: lifecycle replacements between `take_place` and the
//   `give_back_place` that follows their drain or failed start, plus places passed to held-back
//   replacements not yet taken (`passed()`). So after any stream of replacements that all end,
//   it is back to 0 and the pool's capacity is what it was.
// - Once stopped (`stop`, or the token given), claims are refused, a place kept for a refused
//   replacement is given back, and places are no longer passed.
// - No process starts for a worker before its pause is over; every worker held back has its
//   pause over, so a place is passed only to such a worker, and goes back to the bound only
//   while none is held back (the pool's walk checks these on its own clock).
#pragma once

#include <trelvon/task_kit/cancellation.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace trelvon::worker_process_pool {

// A worker due for replacement.
struct RecycleDue {
  std::size_t worker_index;
  std::uint64_t generation;
  friend bool operator==(const RecycleDue&, const RecycleDue&) = default;
};

enum class ReplaceReason : std::uint8_t { Lifecycle, Ended };

using Instant = std::chrono::steady_clock::time_point;

// The pause after a worker's `failures`-th failed start in a row (> 0): 0.5 s, doubling, at
// most 30 s.
[[nodiscard]] std::chrono::milliseconds retry_pause(std::uint32_t failures);

class Replacements {
 public:
  // Generations 0..count-1 hold the indexes at first; at most `max_draining` (> 0) places.
  Replacements(std::size_t count, std::uint64_t max_draining, task_kit::CancellationToken stop);
  Replacements(const Replacements& other);  // the state, for a test's walk

  enum class Claim : std::uint8_t {
    Taken,       // the index's claim is the caller's: run the replacement, then `release`
    Stale,       // the worker was replaced already: `forget_held_back` it
    Kept,        // another replacement of the index runs: kept until its `release`
    Refused,     // stopped: `forget_held_back` it without passing
    BackingOff,  // its last start failed and its pause is not over: `forget_held_back` it (a
                 // place kept for it passes on), wait until `retry_at`, and claim again
  };
  struct Next {
    RecycleDue worker;
    ReplaceReason reason;
    friend bool operator==(const Next&, const Next&) = default;
  };
  [[nodiscard]] Claim claim(RecycleDue worker, ReplaceReason reason, Instant now);
  // Drops the index's claim; the reports kept while it was held whose worker is still in place
  // (to be run, in this order). The same report as the failed start `retried` is left out (its
  // caller runs it again); another for that worker is not (it ended meanwhile: it needs no place).
  [[nodiscard]] std::vector<Next> release(std::size_t idx,
                                          std::optional<Next> retried = std::nullopt);

  struct HeldBack {
    std::uint64_t draining;
    bool warn;  // the first hold-back of a stretch at the bound
  };
  // Under the claim: a place for a lifecycle replacement of `worker` (the one passed to it, or
  // a free one when nothing is held back: nullopt), else it is held back.
  [[nodiscard]] std::optional<HeldBack> take_place(RecycleDue worker);
  // Under the claim: the process `generation` holds the index now (the pause of the worker it
  // replaced ends with it). The replaced worker's held-back replacement is forgotten; a place
  // kept for it passes on (returned, when `pass`).
  [[nodiscard]] std::optional<RecycleDue> swapped(std::size_t idx, std::uint64_t generation,
                                                  bool pass);
  // Under the claim: the start failed. The worker at `idx` pauses until the instant returned,
  // and leaves the held-back queue meanwhile (the failed replacement, tried again, replaces it).
  Instant failed(std::size_t idx, Instant now);
  // A place given back (a drain answered, or a start failed): to the replacement held back
  // longest whose worker is in place (returned; the place stays counted for it) when `pass` and
  // not stopped, else to the bound.
  [[nodiscard]] std::optional<RecycleDue> give_back_place(bool pass);
  // Forgets `worker`'s held-back replacement; a place kept for it passes on.
  [[nodiscard]] std::optional<RecycleDue> forget_held_back(RecycleDue worker, bool pass);

  // Refuses claims from now on; places kept for held-back replacements go back to the bound.
  void stop();
  [[nodiscard]] bool stopped() const;

  [[nodiscard]] std::uint64_t draining() const;
  [[nodiscard]] std::uint64_t max_draining() const { return max_draining_; }
  [[nodiscard]] std::vector<RecycleDue> held_back() const;  // oldest first
  [[nodiscard]] std::vector<RecycleDue> passed() const;     // places kept for them
  [[nodiscard]] std::vector<Next> kept(std::size_t idx) const;
  [[nodiscard]] bool claimed(std::size_t idx) const;
  [[nodiscard]] std::uint64_t generation(std::size_t idx) const;
  // The end of the pause of the worker at `idx` (in the past when it has none), and the failed
  // starts in a row that made it.
  [[nodiscard]] Instant retry_at(std::size_t idx) const;
  [[nodiscard]] std::uint32_t failures(std::size_t idx) const;

 private:
  [[nodiscard]] std::optional<RecycleDue> give_back_place_locked(bool pass);
  [[nodiscard]] std::optional<RecycleDue> forget_locked(RecycleDue worker, bool pass);
  [[nodiscard]] bool stopped_locked() const;

  const std::uint64_t max_draining_;
  task_kit::CancellationToken stop_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::uint64_t> generations_;
  std::vector<bool> claims_;
  std::vector<std::vector<Next>> kept_;  // per index, reported while its claim was held
  // Per index, the worker's pause after failed starts: how many in a row, and its end.
  std::vector<std::uint32_t> failures_;
  std::vector<Instant> retry_at_;
  std::uint64_t draining_ = 0;
  std::deque<RecycleDue> deferred_;  // held back at the bound, in the order they came due
  std::vector<RecycleDue> passed_;   // held back, a place kept for them: to be run
  // The bound's WARN was written in this stretch: from a hold-back until no replaced worker
  // drains and nothing is held back.
  bool bound_warned_ = false;
};

}  // namespace trelvon::worker_process_pool
