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
template <typename Poll>
std::optional<Failure> block(Waiter& waiter, const CancellationToken* token, Deadline deadline,
                             const Clock& clock, Poll&& poll) {
  std::optional<WakeNode> node;
  bool token_linked = false;
  if (token != nullptr) {
    node.emplace(&waiter);
    token_linked = token->add_node(&*node);
  }
  std::optional<Failure> out;
  for (;;) {
    waiter.reset();
    if (poll()) break;
    if (token != nullptr && token->is_cancelled()) {
      out = Failure::cancelled;
      break;
    }
    if (deadline.passed(clock)) {
      out = Failure::timed_out;
      break;
    }
    clock.park_until(waiter, deadline.time());
  }
  if (token_linked) token->remove_node(&*node);
  return out;
}

// block() on one source on the system clock: a fresh waiter sits in `list` (guarded by
// `mutex`) for exactly the length of the wait.
template <typename Poll>
std::optional<Failure> block_on(std::mutex& mutex, WaitList& list, const CancellationToken* token,
                                Deadline deadline, Poll&& poll) {
  Waiter waiter;
  {
    std::lock_guard lock(mutex);
    list.add(&waiter);
  }
  auto failure = block(waiter, token, deadline, system_clock(), std::forward<Poll>(poll));
  {
    std::lock_guard lock(mutex);
    list.remove(&waiter);
  }
  return failure;
}

}  // namespace trelvon::task_kit::detail
