/*
 * Cancellable sleeps and periodic timing on an injectable clock. `Pace` and `Interval` both wait
 * through `sleep_until`; `Pace` counts from the last `started` call, while `Interval` carries its
 * next due time from tick to tick.
 */
#include <trelvon/task_kit/interval.hpp>

namespace trelvon::task_kit {

tl::expected<void, WaitError> sleep_until(Deadline deadline, const CancellationToken& token,
                                          const Clock& clock) {
  if (token.is_cancelled()) return tl::unexpected(WaitError{Failure::cancelled});
  detail::Waiter waiter;
  // The condition never holds, so the wait ends by cancellation or by the deadline, and reaching
  // the deadline is success here.
  auto failure = detail::block(waiter, &token, deadline, clock, [] { return false; });
  if (failure == Failure::cancelled) return tl::unexpected(WaitError{Failure::cancelled});
  return {};
}

tl::expected<void, WaitError> sleep_for(Duration d, const CancellationToken& token,
                                        const Clock& clock) {
  return sleep_until(Deadline::after(d, clock), token, clock);
}

Pace::Pace(Duration period, const Clock& clock) : clock_(clock), period_(period) {}

TimePoint Pace::due() const {
  if (!last_) return clock_.now();
  return saturating_add(*last_, period_);
}

bool Pace::wait(const CancellationToken& token) const {
  const TimePoint at = due();
  // When already due, this returns true without looking at the token.
  if (clock_.now() >= at) return true;
  return sleep_until(Deadline::at(at), token, clock_).has_value();
}

void Pace::started() {
  last_ = clock_.now();
}

Interval::Interval(Duration period, MissedTick missed, const Clock& clock)
    : Interval(clock.now(), period, missed, clock) {}

// A period of zero or less becomes one clock tick, which keeps the division in `tick` away from
// zero.
Interval::Interval(TimePoint first, Duration period, MissedTick missed, const Clock& clock)
    : clock_(clock),
      period_(period <= Duration::zero() ? Duration{1} : period),
      missed_(missed),
      next_(first) {}

tl::expected<TimePoint, WaitError> Interval::tick(const CancellationToken& token) {
  // `next_` changes only after a successful wait, so a cancelled tick stays due.
  const TimePoint due = next_;
  if (clock_.now() < due) {
    if (auto slept = sleep_until(Deadline::at(due), token, clock_); !slept) {
      return tl::unexpected(slept.error());
    }
  } else if (token.is_cancelled()) {
    return tl::unexpected(WaitError{Failure::cancelled});
  }
  const TimePoint now = clock_.now();
  const TimePoint on_grid = saturating_add(due, period_);
  if (now < on_grid) {
    next_ = on_grid;
  } else if (missed_ == MissedTick::delay) {
    next_ = saturating_add(now, period_);
  } else {
    // With due 0, period 10 and now 25, `behind` is 2 and the next tick is 30, back on the grid;
    // the delay branch would give 35.
    const auto behind = (now - due) / period_;  // whole periods since `due`, at least 1
    next_ = saturating_add(due, period_ * (behind + 1));
  }
  return due;
}

void Interval::reset() {
  next_ = saturating_add(clock_.now(), period_);
}

}  // namespace trelvon::task_kit
