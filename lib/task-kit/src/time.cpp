/*
 * Turns failure kinds into text and supplies the two clocks that deadlines and waits run on. The
 * real clock parks a waiter on steady time and hands timers to one background thread, which sleeps
 * until the earliest due time and then cancels the tokens. The manual clock holds its own time,
 * which moves only through `advance` and `set`; both wake due sleepers and collect due timers
 * under its mutex. Tokens are cancelled only with the clock's mutex released, because a cancel may
 * run callbacks that call back into the clock.
 */
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/waiter.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <trelvon/log/log.hpp>

#include <cstdlib>
#include <map>
#include <trelvon/task_kit/error.hpp>
#include <trelvon/task_kit/time.hpp>
#include <unordered_map>

namespace trelvon::task_kit {

std::string failure_message(Failure kind) {
  switch (kind) {
    case Failure::closed:
      return "channel closed";
    case Failure::full:
      return "channel full";
    case Failure::empty:
      return "channel empty";
    case Failure::cancelled:
      return "cancelled";
    case Failure::timed_out:
      return "deadline elapsed";
  }
  return "unknown failure";
}

std::string failure_debug(Failure kind) {
  switch (kind) {
    case Failure::closed:
      return "Closed";
    case Failure::full:
      return "Full";
    case Failure::empty:
      return "Empty";
    case Failure::cancelled:
      return "Cancelled";
    case Failure::timed_out:
      return "TimedOut";
  }
  return "Unknown";
}

// Clamps instead of wrapping, so a far deadline cannot turn into a past one: `max()` plus one tick
// stays `max()`, and `min()` minus one tick stays `min()`. A sum overflows only when both operands
// have the same sign, so the sign of `d` alone tells which end was passed.
TimePoint saturating_add(TimePoint t, Duration d) {
  const Duration::rep rep = t.time_since_epoch().count();
  const Duration::rep add = d.count();
  Duration::rep out = 0;
  if (__builtin_add_overflow(rep, add, &out)) {
    return add > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint{Duration{out}};
}

namespace {

const log::Logger logger{"trelvon_task_kit"};

// The one timer thread of the process for the real clock: started on first use, never ends.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread* timers = new TimerThread();  // never destroyed: its thread outlives main
    return *timers;
  }

  std::uint64_t add(TimePoint at, const CancellationToken& token) {
    std::lock_guard lock(mutex_);
    // Checked under the mutex, so two first callers cannot start two threads. The new thread
    // blocks on the same mutex in `run` until this entry is in place.
    if (!started_) {
      auto started = spawn_detached({"task kit timer", small_stack_size}, [this] { run(); });
      if (!started) {
        logger.error("timer thread could not start; aborting",
                     {{"error", started.error().message()}});
        std::abort();
      }
      started_ = true;
    }
    const std::uint64_t id = next_++;
    auto it = by_time_.emplace(at, Entry{id, token});
    by_id_.emplace(id, it);
    // The new entry may be earlier than the one `run` sleeps for; the wake makes it look at the
    // front again.
    changed_.notify_one();
    return id;
  }

  // An id that `run` has already taken is no longer found and is ignored; its token is then
  // cancelled all the same.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    by_time_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    CancellationToken token;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (by_time_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // A copy, not a reference into the map: `wait_until` releases the lock, and `remove` may
      // erase the entry meanwhile.
      const TimePoint first = by_time_.begin()->first;
      if (SteadyClock::now() < first) {
        changed_.wait_until(lock, first);
        continue;
      }
      std::vector<CancellationToken> due;
      while (!by_time_.empty() && by_time_.begin()->first <= SteadyClock::now()) {
        due.push_back(by_time_.begin()->second.token);
        // The id is read out of the entry that the next line destroys, so this index goes first.
        by_id_.erase(by_time_.begin()->second.id);
        by_time_.erase(by_time_.begin());
      }
      // `cancel` may run callbacks that call `add` or `remove`, which take this mutex.
      lock.unlock();
      for (const auto& t : due) t.cancel();
      // The token handles are dropped while still unlocked, so no token state is torn down under
      // the mutex.
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<TimePoint, Entry> by_time_;
  // Finds an entry by id for `remove`. Multimap iterators stay valid while other entries come and
  // go, but both maps must change together under `mutex_`.
  std::unordered_map<std::uint64_t, std::multimap<TimePoint, Entry>::iterator> by_id_;
  // Starts at 1 because `SystemClock` uses 0 for "no timer registered".
  std::uint64_t next_ = 1;
  bool started_ = false;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  void park_until(detail::Waiter& waiter, TimePoint until) const override {
    waiter.park_until(until);
  }
  std::uint64_t add_timer(TimePoint at, const CancellationToken& token) const override {
    // A time already reached cancels on the caller's thread, before this returns, and needs no
    // timer thread.
    if (SteadyClock::now() >= at) {
      token.cancel();
      return 0;
    }
    return TimerThread::instance().add(at, token);
  }
  void remove_timer(std::uint64_t id) const override {
    if (id != 0) TimerThread::instance().remove(id);
  }
};

}  // namespace

struct ManualClock::Timer {
  std::uint64_t id;
  TimePoint at;
  CancellationToken token;
};

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

Deadline Deadline::after(Duration d, const Clock& clock) {
  return Deadline{saturating_add(clock.now(), d)};
}

bool Deadline::passed(const Clock& clock) const {
  return !is_never() && clock.now() >= at_;
}

ManualClock::ManualClock() : now_(SteadyClock::now()) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Sleeps with no real time limit, since only a notify can end it. One that arrives between the
// unlock and the park is not lost: the waiter stays signalled and the park returns at once.
void ManualClock::park_until(detail::Waiter& waiter, TimePoint until) const {
  {
    std::lock_guard lock(mutex_);
    if (now_ >= until) return;
    parked_.push_back({&waiter, until});
    parked_changed_.notify_all();
  }
  waiter.park_until(TimePoint::max());
  std::lock_guard lock(mutex_);
  // The entry is still listed when something other than `wake_due` woke the waiter. It must go
  // before this returns, since the list holds a bare pointer to the waiter.
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->waiter == &waiter) {
      parked_.erase(it);
      break;
    }
  }
  parked_changed_.notify_all();
}

std::uint64_t ManualClock::add_timer(TimePoint at, const CancellationToken& token) const {
  {
    std::lock_guard lock(mutex_);
    if (now_ < at) {
      const std::uint64_t id = next_timer_++;
      timers_.push_back(Timer{id, at, token});
      return id;
    }
  }
  token.cancel();
  return 0;
}

void ManualClock::remove_timer(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [&](const Timer& t) { return t.id == id; });
}

void ManualClock::advance(Duration d) {
  std::vector<CancellationToken> due;
  {
    std::lock_guard lock(mutex_);
    now_ = saturating_add(now_, d);
    wake_due();
    due = take_due_timers();
  }
  for (const auto& t : due) t.cancel();
}

// Time never goes back here: at 10, `set(7)` leaves the clock at 10.
void ManualClock::set(TimePoint t) {
  std::vector<CancellationToken> due;
  {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    wake_due();
    due = take_due_timers();
  }
  for (const auto& tok : due) tok.cancel();
}

// Needs `mutex_` held. It hands the tokens back instead of cancelling them, so the caller can do
// that after unlocking.
std::vector<CancellationToken> ManualClock::take_due_timers() {
  std::vector<CancellationToken> due;
  std::erase_if(timers_, [&](const Timer& t) {
    if (t.at > now_) return false;
    due.push_back(t.token);
    return true;
  });
  return due;
}

void ManualClock::wake_due() {
  // Called with mutex_ held; a parked waiter deregisters itself under the same mutex, so the
  // pointers here are alive.
  // Due entries leave the list at once, so `wait_for_parked` counts only sleepers still due
  // in the future.
  std::erase_if(parked_, [&](const Parked& p) {
    if (p.until > now_) return false;
    p.waiter->notify();
    return true;
  });
  parked_changed_.notify_all();
}

// `limit` is real time, not this clock's, so the wait ends even if nobody advances the clock; the
// result is then false unless enough sleepers are parked.
bool ManualClock::wait_for_parked(std::size_t count, Duration limit) const {
  std::unique_lock lock(mutex_);
  return parked_changed_.wait_for(lock, limit, [&] { return parked_.size() >= count; });
}

}  // namespace trelvon::task_kit
