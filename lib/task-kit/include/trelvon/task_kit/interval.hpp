// Timed waits: sleeping, periodic ticks, paced starts and a timeout around a blocking body.
//
//   Interval every{std::chrono::seconds(10), MissedTick::skip};
//   while (every.tick(stop)) sweep();          // first tick at once; ends when `stop` is cancelled
//
//   Pace pace{std::chrono::milliseconds(5)};
//   (void)pace.wait(stop); take_what_is_queued(); pace.started(); write();
//
//   if (!sleep_for(backoff, stop)) return;     // cancelled
//
//   auto r = with_timeout(stop, Deadline::after(5s), [&](const CancellationToken& t) {
//     return rx.recv(t);                       // the body must wait on the token it is given
//   });                                        // r.error(): timed_out
//
// All take a clock (default the real steady clock); tests pass a ManualClock. Each object is
// used by one thread at a time; cancellation interrupts the wait at once.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/error.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>

namespace trelvon::task_kit {

// Blocks until `deadline` passes on `clock`. Fails with cancelled (at once when the token is
// already cancelled).
[[nodiscard]] tl::expected<void, WaitError> sleep_until(Deadline deadline,
                                                        const CancellationToken& token,
                                                        const Clock& clock = system_clock());
[[nodiscard]] tl::expected<void, WaitError> sleep_for(Duration d, const CancellationToken& token,
                                                      const Clock& clock = system_clock());

// What an interval does when a tick is taken so late that the next one is already due.
enum class MissedTick : std::uint8_t {
  // The schedule shifts: the next tick is one period after the late tick was taken.
  delay,
  // Missed ticks are dropped: the next tick is the first point of the original grid
  // (start + k * period) after the late tick was taken.
  skip,
};

class Interval {
 public:
  // The first tick is due at once.
  Interval(Duration period, MissedTick missed, const Clock& clock = system_clock());
  // The first tick is due at `first`.
  Interval(TimePoint first, Duration period, MissedTick missed,
           const Clock& clock = system_clock());

  // Waits until the next tick is due and returns its scheduled time. A tick taken on time (or
  // less than one period late) keeps the grid. Fails only with cancelled, also when a tick is
  // due but the token is cancelled already, so `while (every.tick(stop))` ends promptly.
  [[nodiscard]] tl::expected<TimePoint, WaitError> tick(const CancellationToken& token);

  // The next tick is due one period from now.
  void reset();
  [[nodiscard]] TimePoint next() const { return next_; }
  [[nodiscard]] Duration period() const { return period_; }

 private:
  const Clock& clock_;
  Duration period_;
  MissedTick missed_;
  TimePoint next_;
};

// Spaces the starts of a repeated operation at least `period` apart: a loop that writes what
// queued up meanwhile then writes fewer, fuller batches under load, and still starts at once
// after a pause (the last start is a period or more ago, or there was none).
class Pace {
 public:
  explicit Pace(Duration period, const Clock& clock = system_clock());

  // When the next start may come: a period after the last one; now or earlier before any.
  [[nodiscard]] TimePoint due() const;
  // Sleeps until `due()`. False when `token` was cancelled first (at once when it already is
  // and a sleep was needed).
  [[nodiscard]] bool wait(const CancellationToken& token) const;
  // Notes a start now.
  void started();

 private:
  const Clock& clock_;
  Duration period_;
  std::optional<TimePoint> last_;
};

namespace detail {
template <typename R>
inline constexpr bool reports_wait_failure = false;
template <typename U>
inline constexpr bool reports_wait_failure<tl::expected<U, WaitError>> = true;
}  // namespace detail

// Runs `body(token)` on the calling thread, where `token` is a child of `parent` that is also
// cancelled when `deadline` passes. The body must pass the token to its waits; a body that
// ignores it is not interrupted.
//
// Returns what the body returned, also when the deadline passed meanwhile; only a body
// interrupted by the deadline fails with timed_out:
// - a body returning `tl::expected<U, WaitError>` was interrupted when it fails with cancelled
//   while the deadline, not `parent`, cancelled its token (an item it received in time is
//   kept; its own closed or timed_out comes back as it is);
// - any other body cannot say whether a wait was cut short: it counts as interrupted when the
//   deadline cancelled its token before it returned, and its result is then discarded.
// A cancelled `parent` is never a timeout: the body's own result comes back.
template <typename F>
[[nodiscard]] auto with_timeout(const CancellationToken& parent, Deadline deadline, F&& body,
                                const Clock& clock = system_clock())
    -> tl::expected<std::invoke_result_t<F&, const CancellationToken&>, WaitError> {
  using R = std::invoke_result_t<F&, const CancellationToken&>;
  const CancellationToken token = parent.child();
  std::uint64_t timer = 0;
  if (!deadline.is_never()) timer = clock.add_timer(deadline.time(), token);
  struct TimerGuard {
    const Clock& clock;
    std::uint64_t id;
    ~TimerGuard() {
      if (id != 0) clock.remove_timer(id);
    }
  } guard{clock, timer};
  // Only the deadline and `parent` cancel the body's token.
  auto by_deadline = [&] { return token.is_cancelled() && !parent.is_cancelled(); };
  const auto timed_out = tl::unexpected(WaitError{Failure::timed_out});
  if constexpr (std::is_void_v<R>) {
    body(token);
    if (by_deadline()) return timed_out;
    return {};
  } else {
    R out = body(token);
    if constexpr (detail::reports_wait_failure<R>) {
      if (!out && out.error().kind == Failure::cancelled && by_deadline()) return timed_out;
    } else {
      if (by_deadline()) return timed_out;
    }
    return out;
  }
}

}  // namespace trelvon::task_kit
