// Retry pauses that double up to a cap, and that end within a grace period once shutdown is
// requested.
//
//   RetryPause pause{stop, std::chrono::seconds(5)};
//   Backoff backoff;                                   // 25ms, 50ms, ... 1s, 1s, ...
//   while (!attempt()) {
//     log_warn(backoff.current());
//     if (!pause.wait(backoff.current())) return;      // shut down and the grace is over
//     backoff.advance();
//   }
//
// A `RetryPause` waits the full back-off while the stop token is uncancelled; once it is
// cancelled the pause keeps waiting (the caller keeps retrying) until `grace` has passed since
// the first pause that saw the cancellation, and then reports that the caller must give up.
// Each object is used by one thread at a time.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/time.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace trelvon::task_kit {

class Backoff {
 public:
  Backoff() = default;
  Backoff(Duration first, Duration cap) : first_(first), cap_(cap), current_(first) {}

  [[nodiscard]] Duration current() const { return current_; }
  void advance() { current_ = std::min(cap_, current_ * 2); }
  void reset() { current_ = first_; }

 private:
  Duration first_ = std::chrono::milliseconds(25);
  Duration cap_ = std::chrono::seconds(1);
  Duration current_ = first_;
};

class RetryPause {
 public:
  RetryPause(CancellationToken stop, Duration grace, const Clock& clock = system_clock())
      : stop_(std::move(stop)), grace_(grace), clock_(&clock) {}

  // Waits `backoff`. Returns false, at once or after a shortened pause, when shutdown was
  // requested more than the grace period ago: the caller gives up its retries.
  [[nodiscard]] bool wait(Duration backoff) {
    if (!stop_.is_cancelled()) {
      if (sleep_for(backoff, stop_, *clock_)) return true;
    }
    const TimePoint now = clock_->now();
    if (!give_up_at_) give_up_at_ = saturating_add(now, grace_);
    if (now >= *give_up_at_) return false;
    const TimePoint until = std::min(saturating_add(now, backoff), *give_up_at_);
    (void)sleep_until(Deadline::at(until), never_, *clock_);
    return clock_->now() < *give_up_at_;
  }

  // Starts the grace period at `at` (the moment the caller saw the stop), unless a pause has
  // already started it.
  void start_grace(TimePoint at) {
    if (!give_up_at_) give_up_at_ = saturating_add(at, grace_);
  }

  // True once the grace period after shutdown has passed.
  [[nodiscard]] bool expired() const { return give_up_at_ && clock_->now() >= *give_up_at_; }

  // As `expired`, but a shutdown requested since the last look starts the grace now: for a wait
  // (a statement) that began before the stop and must end with its grace.
  [[nodiscard]] bool expired_since_stop() {
    if (!give_up_at_ && stop_.is_cancelled()) give_up_at_ = saturating_add(clock_->now(), grace_);
    return expired();
  }

  // Whether a stop was requested; the first look that sees it starts the grace, as
  // `expired_since_stop` does.
  [[nodiscard]] bool stopping() {
    (void)expired_since_stop();
    return give_up_at_.has_value();
  }

  // The end of the grace, once it has started.
  [[nodiscard]] std::optional<TimePoint> grace_end() const { return give_up_at_; }

  [[nodiscard]] const Clock& clock() const { return *clock_; }

 private:
  CancellationToken stop_;
  CancellationToken never_;
  Duration grace_;
  const Clock* clock_;
  std::optional<TimePoint> give_up_at_;
};

}  // namespace trelvon::task_kit
