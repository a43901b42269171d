#include <trelvon/task_kit/detail/waiter.hpp>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace trelvon::task_kit::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

namespace {

std::uint32_t* word(std::atomic<std::uint32_t>& state) {
  return reinterpret_cast<std::uint32_t*>(&state);
}

// Sleeps while `*addr == expected`, until woken or the monotonic clock (the steady clock's)
// reaches `until`. False when it timed out.
bool futex_wait(std::atomic<std::uint32_t>& state, std::uint32_t expected, TimePoint until) {
  timespec deadline{};
  const timespec* timeout = nullptr;
  if (until != TimePoint::max()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    if (ns <= 0) return false;
    deadline.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &deadline;
  }
  // An absolute timeout on CLOCK_MONOTONIC: FUTEX_WAIT_BITSET without FUTEX_CLOCK_REALTIME.
  const long r = syscall(SYS_futex, word(state), FUTEX_WAIT_BITSET_PRIVATE, expected, timeout,
                         nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

void futex_wake_one(std::atomic<std::uint32_t>& state) {
  syscall(SYS_futex, word(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void Waiter::notify() {
  if (auto* word = signal()) futex_wake_one(*word);
}

void Waiter::wake(std::atomic<std::uint32_t>* word) {
  futex_wake_one(*word);
}

void Waiter::park_until(TimePoint until) {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == signalled) return;
    if (s == idle) {
      if (!state_.compare_exchange_weak(s, asleep, std::memory_order_acquire)) continue;
      s = asleep;
    }
    if (!futex_wait(state_, asleep, until)) {
      // Timed out: back to idle, unless a notify came first (then it is kept).
      s = asleep;
      state_.compare_exchange_strong(s, idle, std::memory_order_acquire);
      return;
    }
    s = state_.load(std::memory_order_acquire);
  }
}

}  // namespace trelvon::task_kit::detail
