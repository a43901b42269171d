// Time for the kit: steady-clock deadlines and an injectable clock.
//
//   auto d = Deadline::after(std::chrono::milliseconds(250));   // saturates, never overflows
//   rx.recv(token, d);
//
//   ManualClock clock;                      // tests: time moves only when told
//   Interval every{clock, 1s, MissedTick::skip};
//   clock.advance(1s);                      // wakes whoever sleeps until now or earlier
//
// Deadlines are points on the steady clock's time line. `system_clock()` is the real steady
// clock; `ManualClock` keeps its own "now" on the same time line and moves it only through
// `advance`/`set`, so a test can drive intervals, sleeps and timeouts without sleeping.
// Blocking calls that take no clock (queues, tokens, one-shots) always use the real clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace trelvon::task_kit {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// Adds without overflow: saturates at the time line's ends.
TimePoint saturating_add(TimePoint t, Duration d);

class Clock;
const Clock& system_clock();

// A point in time after which a wait gives up; `never()` waits without limit.
class Deadline {
 public:
  constexpr Deadline() : at_(TimePoint::max()) {}
  static constexpr Deadline never() { return Deadline{}; }
  static constexpr Deadline at(TimePoint t) { return Deadline{t}; }
  // Now (on `clock`) plus `d`, saturating; a negative `d` is a deadline already passed.
  static Deadline after(Duration d, const Clock& clock = system_clock());

  constexpr TimePoint time() const { return at_; }
  constexpr bool is_never() const { return at_ == TimePoint::max(); }
  bool passed(const Clock& clock = system_clock()) const;

  friend constexpr bool operator==(Deadline, Deadline) = default;
  friend constexpr auto operator<=>(Deadline a, Deadline b) { return a.at_ <=> b.at_; }

 private:
  constexpr explicit Deadline(TimePoint t) : at_(t) {}
  TimePoint at_;
};

namespace detail {
class Waiter;
}
class CancellationToken;

// Source of "now" and of timed parking. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `waiter` is notified or `now() >= until`, whichever is first. May return
  // spuriously; callers re-check their condition.
  virtual void park_until(detail::Waiter& waiter, TimePoint until) const = 0;
  // Cancels `token` once `now() >= at` (at once when already so). Returns an id for
  // `remove_timer`; after `remove_timer` returns, the timer no longer fires (a cancel already
  // under way may still finish on the timer's thread).
  virtual std::uint64_t add_timer(TimePoint at, const CancellationToken& token) const = 0;
  virtual void remove_timer(std::uint64_t id) const = 0;
};

// A clock for tests: starts at the real steady time of its construction and moves only when
// told. Threads parked on it wake when time reaches their deadline.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  void park_until(detail::Waiter& waiter, TimePoint until) const override;
  std::uint64_t add_timer(TimePoint at, const CancellationToken& token) const override;
  void remove_timer(std::uint64_t id) const override;

  void advance(Duration d);
  void set(TimePoint t);  // never moves backwards: an earlier time is ignored
  // Blocks (on the real clock, up to `limit`) until at least `count` threads are parked on this
  // clock. Lets a test advance time only once the sleeper it drives has arrived.
  [[nodiscard]] bool wait_for_parked(std::size_t count,
                                     Duration limit = std::chrono::seconds(10)) const;

 private:
  void wake_due();
  std::vector<CancellationToken> take_due_timers();

  mutable std::mutex mutex_;
  mutable std::condition_variable parked_changed_;
  TimePoint now_;
  struct Parked {
    detail::Waiter* waiter;
    TimePoint until;
  };
  mutable std::vector<Parked> parked_;
  struct Timer;
  mutable std::vector<Timer> timers_;
  mutable std::uint64_t next_timer_ = 1;
};

}  // namespace trelvon::task_kit
