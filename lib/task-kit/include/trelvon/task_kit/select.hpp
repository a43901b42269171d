// Select: wait on several sources at once and act on exactly one.
//
//   auto which = select(Bias::fixed, Deadline::after(1s),
//       on_cancelled(stop, [&] { running = false; }),
//       on_recv(requests, [&](tl::expected<Request, WaitError> r) { ... }),   // error: closed
//       on_reply(reply_rx, [&](tl::expected<Reply, WaitError> r) { ... }),    // error: closed
//       on_notified(wake, [&] { ... }));
//   if (!which) ...   // the deadline passed; nothing was taken
//
// Exactly one handler runs, on the calling thread, after the select has let go of every
// source. An item (a queue item, a reply, a notify permit) is taken only from the source whose
// handler runs: no other source loses anything, whatever races with the select. A queue that is
// finished (closed and drained) and a one-shot whose sender is gone are ready with `closed`;
// a loop that selects again must stop selecting on them.
//
// Order: with `Bias::fixed` the sources are tried in argument order, so an earlier ready source
// always wins; with `Bias::random` each round starts at a random source. The result is the
// index (argument position) of the source acted on, or nothing when the deadline passed.
// The deadline is measured on `clock` (default the real steady clock).
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace trelvon::task_kit {

enum class Bias : std::uint8_t { fixed, random };

namespace detail {

std::size_t random_index(std::size_t n);

template <typename T>
class RecvCase {
 public:
  explicit RecvCase(Receiver<T>& rx) : state_(rx.state_.get()) {}
  void attach(Waiter& w) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->recv_waiters.add(&w);
  }
  void detach(Waiter& w) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->recv_waiters.remove(&w);
  }
  bool poll() { return state_ == nullptr || state_->poll(item_); }
  tl::expected<T, WaitError> take() {
    if (!item_) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*item_);
  }

 private:
  QueueState<T>* state_;
  std::optional<T> item_;
};

template <typename T>
class ReplyCase {
 public:
  explicit ReplyCase(OneshotReceiver<T>& rx) : state_(rx.state_.get()) {}
  void attach(Waiter& w) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.add(&w);
  }
  void detach(Waiter& w) {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(&w);
  }
  bool poll() { return state_ == nullptr || state_->poll(item_); }
  tl::expected<T, WaitError> take() {
    if (!item_) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*item_);
  }

 private:
  OneshotState<T>* state_;
  std::optional<T> item_;
};

template <typename Source, typename F>
class ValueCase {
 public:
  template <typename Rx>
  ValueCase(Rx& rx, F f) : source_(rx), f_(std::move(f)) {}
  void attach(Waiter& w) { source_.attach(w); }
  void detach(Waiter& w) { source_.detach(w); }
  bool poll() { return source_.poll(); }
  void run() { f_(source_.take()); }

 private:
  Source source_;
  F f_;
};

template <typename F>
class NotifyCase {
 public:
  NotifyCase(Notify& n, F f) : notify_(n), f_(std::move(f)) {}
  void attach(Waiter& w) { notify_.attach(w); }
  void detach(Waiter& w) { notify_.detach(w); }
  bool poll() { return notify_.try_take(); }
  void run() { f_(); }

 private:
  Notify& notify_;
  F f_;
};

template <typename F>
class TokenCase {
 public:
  TokenCase(const CancellationToken& t, F f) : token_(t), f_(std::move(f)) {}
  TokenCase(TokenCase&& other) noexcept : token_(other.token_), f_(std::move(other.f_)) {}
  void attach(Waiter& w) {
    node_.emplace(&w);
    linked_ = token_.add_node(&*node_);
  }
  void detach(Waiter&) {
    if (linked_) token_.remove_node(&*node_);
    linked_ = false;
  }
  bool poll() { return token_.is_cancelled(); }
  void run() { f_(); }

 private:
  CancellationToken token_;
  F f_;
  std::optional<WakeNode> node_;
  bool linked_ = false;
};

template <typename Tuple, typename Fn, std::size_t... I>
void at_index(Tuple& t, std::size_t i, Fn&& fn, std::index_sequence<I...>) {
  ((i == I ? (fn(std::get<I>(t)), 0) : 0), ...);
}

template <typename Tuple, typename Fn, std::size_t... I>
void each(Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t)), ...);
}

}  // namespace detail

template <typename T, typename F>
auto on_recv(Receiver<T>& rx, F f) {
  return detail::ValueCase<detail::RecvCase<T>, F>(rx, std::move(f));
}
template <typename T, typename F>
auto on_reply(OneshotReceiver<T>& rx, F f) {
  return detail::ValueCase<detail::ReplyCase<T>, F>(rx, std::move(f));
}
template <typename F>
auto on_notified(Notify& n, F f) {
  return detail::NotifyCase<F>(n, std::move(f));
}
template <typename F>
auto on_cancelled(const CancellationToken& token, F f) {
  return detail::TokenCase<F>(token, std::move(f));
}

template <typename... Cases>
std::optional<std::size_t> select(Bias bias, Deadline deadline, const Clock& clock,
                                  Cases&&... cases) {
  constexpr std::size_t n = sizeof...(Cases);
  static_assert(n > 0, "select needs at least one source");
  auto all = std::forward_as_tuple(cases...);
  constexpr auto seq = std::index_sequence_for<Cases...>{};
  std::optional<std::size_t> chosen;
  auto poll_round = [&] {
    const std::size_t start = bias == Bias::random ? detail::random_index(n) : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      bool ready = false;
      detail::at_index(
          all, i, [&](auto& c) { ready = c.poll(); }, seq);
      if (ready) {
        chosen = i;
        return true;
      }
    }
    return false;
  };
  if (!poll_round()) {
    detail::Waiter waiter;
    // Every source lets go of the waiter on every exit path, a throwing poll included
    // (detaching a source that was never attached does nothing).
    struct DetachAll {
      decltype(all)& cases;
      detail::Waiter& waiter;
      ~DetachAll() {
        detail::each(
            cases, [&](auto& c) { c.detach(waiter); }, std::index_sequence_for<Cases...>{});
      }
    } detach_all{all, waiter};
    detail::each(
        all, [&](auto& c) { c.attach(waiter); }, seq);
    (void)detail::block(waiter, nullptr, deadline, clock, poll_round);
  }
  if (chosen)
    detail::at_index(
        all, *chosen, [](auto& c) { c.run(); }, seq);
  return chosen;
}

// Without a clock: the real steady clock. (A first argument that is a clock picks the
// overload above.)
template <typename First, typename... Cases,
          std::enable_if_t<!std::is_base_of_v<Clock, std::remove_cvref_t<First>>, int> = 0>
std::optional<std::size_t> select(Bias bias, Deadline deadline, First&& first, Cases&&... cases) {
  return select(bias, deadline, system_clock(), std::forward<First>(first),
                std::forward<Cases>(cases)...);
}

}  // namespace trelvon::task_kit
