// One-shot reply: one value from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = oneshot<Result>();
//   requests.send(Request{..., std::move(reply_tx)}, stop);
//   auto result = reply_rx.recv(stop);    // closed: the sender was dropped without sending
//
// Lifecycle: `OneshotSender::send` consumes the sender's right to send; destroying a sender that
// never sent makes the receiver's wait end with closed (a reply that will never come is an
// error, not a hang). Destroying the receiver makes a later `send` fail with closed and hand the
// value back. Both ends are move-only and may live on different threads; each end is used by
// one thread at a time. Cancellation only interrupts the receiver's waiting.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/error.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace trelvon::task_kit {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;

  // Ready when a value was taken into `out` or no value can come any more.
  bool poll(std::optional<T>& out) {
    std::lock_guard lock(mutex);
    if (value) {
      out.emplace(std::move(*value));
      value.reset();
      sender_gone = true;  // the one value is delivered; nothing else will come
      return true;
    }
    return sender_gone;
  }
};

template <typename T>
class ReplyCase;

}  // namespace detail

template <typename T>
struct OneshotPair;
template <typename T>
OneshotPair<T> oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value. Fails with closed, handing the value back, when the receiver is gone
  // or this sender has sent already.
  [[nodiscard]] tl::expected<void, SendError<T>> send(T value) {
    if (!state_) return tl::unexpected(SendError<T>{Failure::closed, std::move(value)});
    detail::Wakes wakes;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (state->receiver_gone) {
      state->sender_gone = true;
      return tl::unexpected(SendError<T>{Failure::closed, std::move(value)});
    }
    state->value.emplace(std::move(value));
    state->waiters.notify_all(wakes);
    return {};
  }

  // True when the receiver is gone: the reply is no longer awaited.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend OneshotPair<U> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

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

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value if it has arrived; empty while it may still come; closed when it never will
  // (the sender is gone without sending, or the value was taken already).
  [[nodiscard]] tl::expected<T, WaitError> try_recv() {
    std::optional<T> out;
    if (!state_) return tl::unexpected(WaitError{Failure::closed});
    if (!state_->poll(out)) return tl::unexpected(WaitError{Failure::empty});
    if (!out) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*out);
  }

  [[nodiscard]] tl::expected<T, WaitError> recv() { return recv_impl(nullptr, Deadline::never()); }
  [[nodiscard]] tl::expected<T, WaitError> recv(const CancellationToken& token,
                                                Deadline deadline = Deadline::never()) {
    return recv_impl(&token, deadline);
  }
  [[nodiscard]] tl::expected<T, WaitError> recv(Deadline deadline) {
    return recv_impl(nullptr, deadline);
  }

 private:
  template <typename U>
  friend class detail::ReplyCase;
  template <typename U>
  friend OneshotPair<U> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  tl::expected<T, WaitError> recv_impl(const CancellationToken* token, Deadline deadline) {
    if (!state_) return tl::unexpected(WaitError{Failure::closed});
    std::optional<T> out;
    if (!state_->poll(out)) {
      auto failure = detail::block_on(state_->mutex, state_->waiters, token, deadline,
                                      [&] { return state_->poll(out); });
      if (failure) return tl::unexpected(WaitError{*failure});
    }
    if (!out) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*out);
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
struct OneshotPair {
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
};

template <typename T>
OneshotPair<T> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return OneshotPair<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace trelvon::task_kit
