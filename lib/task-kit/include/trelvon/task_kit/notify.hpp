// Single-permit notification: wake one waiter, or let the next wait pass at once.
//
//   Notify work_ready;
//   producer:  queue_more(); work_ready.notify_one();
//   consumer:  work_ready.wait(stop);   // returns at once if notified since the last wait
//
// At most one permit is stored: many `notify_one` calls before a wait let exactly one wait
// pass. `notify_one` never blocks. A `Notify` is shared by reference (it is neither copyable
// nor movable); it must outlive every thread that waits on it. Any thread may call anything;
// when several threads wait, one of them takes the permit. Cancellation only interrupts waiting:
// a stored permit is taken even when the token is cancelled.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/error.hpp>

#include <tl/expected.hpp>

#include <mutex>

namespace trelvon::task_kit {

namespace detail {
template <typename F>
class NotifyCase;
}

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    detail::Wakes wakes;
    std::lock_guard lock(mutex_);
    permit_ = true;
    waiters_.notify_all(wakes);
  }

  // Takes the permit if stored; never blocks.
  [[nodiscard]] bool try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
  }

  // Waits for the permit and takes it. Fails with cancelled or timed_out.
  [[nodiscard]] tl::expected<void, WaitError> wait() {
    return wait_impl(nullptr, Deadline::never());
  }
  [[nodiscard]] tl::expected<void, WaitError> wait(const CancellationToken& token,
                                                   Deadline deadline = Deadline::never()) {
    return wait_impl(&token, deadline);
  }
  [[nodiscard]] tl::expected<void, WaitError> wait(Deadline deadline) {
    return wait_impl(nullptr, deadline);
  }

 private:
  template <typename F>
  friend class detail::NotifyCase;

  tl::expected<void, WaitError> wait_impl(const CancellationToken* token, Deadline deadline) {
    if (try_take()) return {};
    detail::Waiter waiter;
    const detail::WaitListGuard registered(mutex_, waiters_, waiter);
    auto failure =
        detail::block(waiter, token, deadline, system_clock(), [&] { return try_take(); });
    if (failure) return tl::unexpected(WaitError{*failure});
    return {};
  }
  void attach(detail::Waiter& w) {
    std::lock_guard lock(mutex_);
    waiters_.add(&w);
  }
  void detach(detail::Waiter& w) {
    std::lock_guard lock(mutex_);
    waiters_.remove(&w);
  }

  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace trelvon::task_kit
