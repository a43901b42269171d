// Internal: the one blocking loop behind every wait of the kit.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/waiter.hpp>
#include <trelvon/task_kit/error.hpp>
#include <trelvon/task_kit/time.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace trelvon::task_kit::detail {

// Calls `poll` until it returns true, parking `waiter` in between. The caller has registered
// `waiter` with every source that `poll` looks at (before the first call, so no wake-up is
// lost). Returns nothing when `poll` succeeded, else why the wait ended. A source that is ready
// wins over a cancelled token or a passed deadline: cancellation only interrupts waiting.
// Unlinks a waiter from its source's list when the wait ends on any path, a throwing poll
// included, so no source is left holding a pointer to a waiter that is gone.
class WaitListGuard {
 public:
  WaitListGuard(std::mutex& mutex, WaitList& list, Waiter& waiter)
      : mutex_(mutex), list_(list), waiter_(waiter) {
    std::lock_guard lock(mutex_);
    list_.add(&waiter_);
  }
  ~WaitListGuard() {
    std::lock_guard lock(mutex_);
    list_.remove(&waiter_);
  }
  WaitListGuard(const WaitListGuard&) = delete;
  WaitListGuard& operator=(const WaitListGuard&) = delete;

 private:
  std::mutex& mutex_;
  WaitList& list_;
  Waiter& waiter_;
};

// Calls `poll` until it returns true, parking `waiter` in between. The caller has registered
// `waiter` with every source that `poll` looks at (before the first call, so no wake-up is
// lost). Returns nothing when `poll` succeeded, else why the wait ended. A source that is ready
// wins over a cancelled token or a passed deadline: cancellation only interrupts waiting.
// An exception thrown by `poll` propagates after the token no longer refers to the waiter.
template <typename Poll>
std::optional<Failure> block(Waiter& waiter, const CancellationToken* token, Deadline deadline,
                             const Clock& clock, Poll&& poll) {
  struct TokenLink {
    const CancellationToken* token;
    WakeNode node;
    bool linked = false;
    ~TokenLink() {
      if (linked) token->remove_node(&node);
    }
  } link{token, WakeNode(&waiter)};
  if (token != nullptr) link.linked = token->add_node(&link.node);
  for (;;) {
    waiter.reset();
    if (poll()) return std::nullopt;
    if (token != nullptr && token->is_cancelled()) return Failure::cancelled;
    if (deadline.passed(clock)) return Failure::timed_out;
    clock.park_until(waiter, deadline.time());
  }
}

// block() on one source on the system clock: a fresh waiter sits in `list` (guarded by
// `mutex`) for exactly the length of the wait.
template <typename Poll>
std::optional<Failure> block_on(std::mutex& mutex, WaitList& list, const CancellationToken* token,
                                Deadline deadline, Poll&& poll) {
  Waiter waiter;
  const WaitListGuard registered(mutex, list, waiter);
  return block(waiter, token, deadline, system_clock(), std::forward<Poll>(poll));
}

}  // namespace trelvon::task_kit::detail
