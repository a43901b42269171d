// Multi-producer, single-consumer queues, bounded (back-pressure) or unbounded.
//
//   auto [tx, rx] = bounded_queue<Job>(1024);
//   tx.send(job, stop);                       // blocks while full; a token/deadline interrupts
//   if (auto r = tx.try_send(job); !r) ...    // r.error().kind: full | closed; item handed back
//   while (auto job = rx.recv(stop)) ...       // ends with closed once every sender is gone
//
// Lifecycle and shutdown by closure:
// - `Sender` is copyable; the queue closes for the receiver when the last `Sender` is
//   destroyed. Buffered items stay receivable: `recv` returns them and then `closed`.
// - `Receiver::close()` refuses every later send (`closed`, item handed back) and wakes blocked
//   senders; items already buffered stay receivable until drained, then `recv` yields `closed`.
// - Destroying the `Receiver` closes the queue and destroys the buffered items at once (an item
//   holding a one-shot reply sender thereby fails its waiter instead of leaving it hanging).
//
// Threads: any number of threads may send (each through its own or a shared `Sender`); one
// thread at a time receives (the `Receiver` is move-only and not to be used concurrently).
// Cancellation only interrupts waiting: an item that is ready is returned (or an item that
// fits is queued) even when the token is already cancelled. An interrupted `send` hands the
// item back and has queued nothing; an interrupted `recv` has taken nothing.
//
// Callback-driven producers (a gRPC reactor) never block: they `try_send`, and on `full` arm a
// `RoomCallback`, which runs once on the thread that next takes an item or closes the queue.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/detail/block.hpp>
#include <trelvon/task_kit/detail/waiter.hpp>
#include <trelvon/task_kit/error.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace trelvon::task_kit {

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // max() for an unbounded queue
  std::size_t senders = 1;
  bool closed = false;  // receiver closed or gone: sends are refused
  bool room_armed = false;
  // A send wakes the receiver's waits once the buffer holds this many items (see `wait_len`).
  std::size_t wake_at = 1;
  WaitList recv_waiters;
  WaitList send_waiters;
  CallbackList room_callbacks;

  // Under mutex: a slot is free and a blocked sender may take it.
  bool room_for_waiters() const {
    return !closed && items.size() < capacity && !send_waiters.empty();
  }

  // Under mutex: nothing more can ever arrive and nothing is buffered.
  bool finished() const { return items.empty() && (senders == 0 || closed); }

  // Takes one item if any. Returns the ready state: true when an item was taken or the queue
  // is finished (then `out` stays empty).
  bool poll(std::optional<T>& out) {
    bool fire_room = false;
    {
      Wakes wakes;
      std::lock_guard lock(mutex);
      if (items.empty()) return finished();
      out.emplace(std::move(items.front()));
      items.pop_front();
      // One slot came free: one blocked sender is enough (see `SendWait`).
      send_waiters.notify_one(wakes);
      fire_room = std::exchange(room_armed, false);
    }
    if (fire_room) room_callbacks.fire_all(/*seal=*/false);
    return true;
  }

  void close() {
    {
      Wakes wakes;
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      send_waiters.notify_all(wakes);
      recv_waiters.notify_all(wakes);
    }
    room_callbacks.fire_all(/*seal=*/true);
  }
};

template <typename T>
class RecvCase;

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class RoomCallback;
template <typename T>
struct QueuePair;
template <typename T>
QueuePair<T> make_queue(std::size_t capacity);

template <typename T>
class Sender {
 public:
  Sender() = default;  // a sender of no queue; every send fails with closed
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item if there is room now; never blocks.
  [[nodiscard]] tl::expected<void, SendError<T>> try_send(T item) const {
    if (!state_) return tl::unexpected(SendError<T>{Failure::closed, std::move(item)});
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return tl::unexpected(SendError<T>{Failure::closed, std::move(item)});
    if (state_->items.size() >= state_->capacity) {
      return tl::unexpected(SendError<T>{Failure::full, std::move(item)});
    }
    push_locked(std::move(item), wakes);
    return {};
  }

  // Queues the item, waiting while the queue is full. Fails with closed (the receiver closed
  // or is gone), cancelled or timed_out; a failed send has queued nothing and returns the item.
  [[nodiscard]] tl::expected<void, SendError<T>> send(T item) const {
    return send_impl(std::move(item), nullptr, Deadline::never());
  }
  [[nodiscard]] tl::expected<void, SendError<T>> send(T item, const CancellationToken& token,
                                                      Deadline deadline = Deadline::never()) const {
    return send_impl(std::move(item), &token, deadline);
  }
  [[nodiscard]] tl::expected<void, SendError<T>> send(T item, Deadline deadline) const {
    return send_impl(std::move(item), nullptr, deadline);
  }

  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Items buffered now (a gauge).
  [[nodiscard]] std::size_t len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // Free slots now (a gauge); max() for an unbounded queue.
  [[nodiscard]] std::size_t free_permits() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->capacity == std::numeric_limits<std::size_t>::max()
               ? state_->capacity
               : state_->capacity - state_->items.size();
  }

 private:
  template <typename U>
  friend class RoomCallback;
  template <typename U>
  friend QueuePair<U> make_queue(std::size_t);

  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  // Under the queue's mutex; the receiver is woken once `wakes` goes out of scope.
  void push_locked(T item, detail::Wakes& wakes) const {
    state_->items.push_back(std::move(item));
    if (state_->items.size() >= state_->wake_at) state_->recv_waiters.notify_all(wakes);
  }

  tl::expected<void, SendError<T>> send_impl(T item, const CancellationToken* token,
                                             Deadline deadline) const {
    if (!state_) return tl::unexpected(SendError<T>{Failure::closed, std::move(item)});
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return tl::unexpected(SendError<T>{Failure::closed, std::move(item)});
      if (state_->items.size() < state_->capacity) {
        push_locked(std::move(item), wakes);
        return {};
      }
    }
    // A taken item wakes one blocked sender, not all: every sender that leaves the wait (having
    // sent or not) wakes the next one while a slot is free, so no free slot is left with every
    // sender asleep.
    struct SendWait {
      detail::QueueState<T>& state;
      detail::Waiter waiter;
      explicit SendWait(detail::QueueState<T>& s) : state(s) {
        std::lock_guard lock(state.mutex);
        state.send_waiters.add(&waiter);
      }
      ~SendWait() {
        detail::Wakes wakes;
        std::lock_guard lock(state.mutex);
        state.send_waiters.remove(&waiter);
        if (state.room_for_waiters()) state.send_waiters.notify_one(wakes);
      }
      SendWait(const SendWait&) = delete;
      SendWait& operator=(const SendWait&) = delete;
    } wait(*state_);
    bool closed = false;
    auto failure = detail::block(wait.waiter, token, deadline, system_clock(), [&] {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        closed = true;
        return true;
      }
      if (state_->items.size() >= state_->capacity) return false;
      push_locked(std::move(item), wakes);
      return true;
    });
    if (closed) return tl::unexpected(SendError<T>{Failure::closed, std::move(item)});
    if (failure) return tl::unexpected(SendError<T>{*failure, std::move(item)});
    return {};
  }

  void release() {
    if (!state_) return;
    {
      detail::Wakes wakes;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->recv_waiters.notify_all(wakes);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the next item without waiting: empty when none is buffered and senders remain,
  // closed when the queue is finished (closed or senderless, and drained).
  [[nodiscard]] tl::expected<T, WaitError> try_recv() {
    std::optional<T> out;
    if (!state_ || !state_->poll(out)) return tl::unexpected(WaitError{Failure::empty});
    if (!out) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*out);
  }

  // Waits for the next item. Fails with closed once the queue is finished, or with cancelled
  // or timed_out; an interrupted wait takes nothing.
  [[nodiscard]] tl::expected<T, WaitError> recv() { return recv_impl(nullptr, Deadline::never()); }
  [[nodiscard]] tl::expected<T, WaitError> recv(const CancellationToken& token,
                                                Deadline deadline = Deadline::never()) {
    return recv_impl(&token, deadline);
  }
  [[nodiscard]] tl::expected<T, WaitError> recv(Deadline deadline) {
    return recv_impl(nullptr, deadline);
  }

  // Waits until `count` items (at least 1) are buffered, no more can arrive (the queue is
  // closed or every sender is gone), `deadline` passes on `clock` or `token` is cancelled; takes
  // nothing. Sends that leave fewer than `count` items buffered do not wake this wait, so a
  // consumer that gathers items for a while sleeps through them. False when the deadline or the
  // token ended the wait.
  bool wait_len(std::size_t count, Deadline deadline, const Clock& clock = system_clock()) {
    return wait_len_impl(count, nullptr, deadline, clock);
  }
  bool wait_len(std::size_t count, const CancellationToken& token, Deadline deadline,
                const Clock& clock = system_clock()) {
    return wait_len_impl(count, &token, deadline, clock);
  }
  // Refuses further sends; buffered items stay receivable. Idempotent.
  void close() {
    if (state_) state_->close();
  }

  [[nodiscard]] std::size_t len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed || state_->senders == 0;
  }

 private:
  template <typename U>
  friend class detail::RecvCase;
  template <typename U>
  friend QueuePair<U> make_queue(std::size_t);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  bool wait_len_impl(std::size_t count, const CancellationToken* token, Deadline deadline,
                     const Clock& clock) {
    if (!state_) return true;
    count = std::max<std::size_t>(count, 1);
    auto ready = [&] {
      std::lock_guard lock(state_->mutex);
      return state_->items.size() >= count || state_->closed || state_->senders == 0;
    };
    detail::Waiter waiter;
    struct Watermark {
      detail::QueueState<T>& state;
      detail::Waiter& waiter;
      Watermark(detail::QueueState<T>& s, detail::Waiter& w, std::size_t count)
          : state(s), waiter(w) {
        std::lock_guard lock(state.mutex);
        state.wake_at = count;
        state.recv_waiters.add(&waiter);
      }
      ~Watermark() {
        std::lock_guard lock(state.mutex);
        state.recv_waiters.remove(&waiter);
        state.wake_at = 1;
      }
    } watermark(*state_, waiter, count);
    return !detail::block(waiter, token, deadline, clock, ready);
  }

  tl::expected<T, WaitError> recv_impl(const CancellationToken* token, Deadline deadline) {
    if (!state_) return tl::unexpected(WaitError{Failure::closed});
    std::optional<T> out;
    if (state_->poll(out)) {
      if (!out) return tl::unexpected(WaitError{Failure::closed});
      return std::move(*out);
    }
    auto failure = detail::block_on(state_->mutex, state_->recv_waiters, token, deadline,
                                    [&] { return state_->poll(out); });
    if (failure) return tl::unexpected(WaitError{*failure});
    if (!out) return tl::unexpected(WaitError{Failure::closed});
    return std::move(*out);
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      dropped.swap(state_->items);
    }
    state_->close();
    state_.reset();
    // `dropped` is destroyed here, outside every lock.
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
struct QueuePair {
  Sender<T> tx;
  Receiver<T> rx;
};

template <typename T>
QueuePair<T> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return QueuePair<T>{Sender<T>(state), Receiver<T>(state)};
}

// A queue of at most `capacity` items (at least 1).
template <typename T>
QueuePair<T> bounded_queue(std::size_t capacity) {
  return make_queue<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
QueuePair<T> unbounded_queue() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

// Runs `fn` once when room may have freed in the sender's queue: on the thread that next takes
// an item, or that closes the queue (then `try_send` reports closed). When the queue has room
// (or is closed) already at construction nothing is registered and `armed()` is false: the
// caller retries `try_send` at once. After the destructor returns `fn` is not running and will
// never run. `fn` must not block; it typically restarts a reactor's read.
template <typename T>
class RoomCallback {
 public:
  RoomCallback(const Sender<T>& tx, std::function<void()> fn)
      : state_(tx.state_), node_(std::move(fn)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->items.size() < state_->capacity) return;
    armed_ = state_->room_callbacks.add(&node_);
    if (armed_) state_->room_armed = true;
  }
  ~RoomCallback() {
    if (armed_) state_->room_callbacks.remove(&node_);
  }
  RoomCallback(const RoomCallback&) = delete;
  RoomCallback& operator=(const RoomCallback&) = delete;

  [[nodiscard]] bool armed() const { return armed_; }

 private:
  class Node final : public detail::CallbackNode {
   public:
    explicit Node(std::function<void()> f) : fn(std::move(f)) {}
    void fire() noexcept override { fn(); }
    std::function<void()> fn;
  };
  std::shared_ptr<detail::QueueState<T>> state_;
  Node node_;
  bool armed_ = false;
};

}  // namespace trelvon::task_kit
