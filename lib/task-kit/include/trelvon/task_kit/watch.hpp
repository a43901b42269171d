// Watch: one writer publishes the latest value; any number of readers see it and can wait for
// the next change.
//
//   auto [tx, rx] = watch<Config>(initial);
//   (void)tx.send(next);              // replaces the value, wakes readers waiting in changed()
//   auto copy = rx.borrow();          // the latest value (a copy)
//   rx.changed(stop);                 // waits until a value newer than the last one seen
//
// Readers are copyable; each copy remembers the last version it saw (a new reader has seen
// the current value). Intermediate values may be skipped: only the latest one is kept.
// Destroying the sender ends every reader's `changed` with closed once it has seen the latest
// value. Any thread may call anything; cancellation only interrupts waiting.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace trelvon::task_kit {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // The latest value; does not mark it as seen.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The latest value, marking it as seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits until a value newer than the last one seen is published, and marks it seen. Fails
  // with closed when the sender is gone and nothing new is left, or with cancelled/timed_out.
  [[nodiscard]] tl::expected<void, WaitError> changed() {
    return changed_impl(nullptr, Deadline::never());
  }
  [[nodiscard]] tl::expected<void, WaitError> changed(const CancellationToken& token,
                                                      Deadline deadline = Deadline::never()) {
    return changed_impl(&token, deadline);
  }
  [[nodiscard]] tl::expected<void, WaitError> changed(Deadline deadline) {
    return changed_impl(nullptr, deadline);
  }

 private:
  template <typename U>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  tl::expected<void, WaitError> changed_impl(const CancellationToken* token, Deadline deadline) {
    bool closed = false;
    auto poll = [&] {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        return true;
      }
      closed = state_->sender_gone;
      return closed;
    };
    if (poll()) {
      if (closed) return tl::unexpected(WaitError{Failure::closed});
      return {};
    }
    auto failure = detail::block_on(state_->mutex, state_->waiters, token, deadline, poll);
    if (failure) return tl::unexpected(WaitError{*failure});
    if (closed) return tl::unexpected(WaitError{Failure::closed});
    return {};
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // A moved-from sender may be destroyed, assigned to, or sent on (closed); `borrow` and
  // `subscribe` need a sender that holds the channel.
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Publishes `value`. Fails with closed, handing the value back, on a sender that was moved
  // from (it publishes to nobody).
  [[nodiscard]] tl::expected<void, SendError<T>> send(T value) {
    if (!state_) return tl::unexpected(SendError<T>{Failure::closed, std::move(value)});
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all(wakes);
    return {};
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void release() {
    if (!state_) return;
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->waiters.notify_all(wakes);
    }
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
struct WatchPair {
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

template <typename T>
WatchPair<T> watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return WatchPair<T>{std::move(tx), std::move(rx)};
}

}  // namespace trelvon::task_kit
