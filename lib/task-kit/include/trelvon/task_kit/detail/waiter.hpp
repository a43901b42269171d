// Internal: the parking spot of one blocked thread, and intrusive callback lists.
#pragma once

#include <trelvon/task_kit/time.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace trelvon::task_kit::detail {

// One waiting thread. Sources it waits on call `notify()`; the thread re-checks its sources.
// A notification that arrives before the thread parks is kept (no lost wake-ups).
//
// The parking spot is one word the thread sleeps on with a futex: a notify makes a system call
// only when the thread is asleep, and a woken thread takes no lock on its way out (a mutex and
// condition variable cost a second call per wake-up: the woken thread retakes the mutex as
// contended and wakes nobody when it lets go of it).
class Waiter {
 public:
  // Callers guarantee the waiter outlives the call (they notify under the lock that the
  // waiting thread needs to deregister).
  void notify();
  // The first half of `notify`: marks the notification and answers the word to wake when the
  // thread sleeps (else null). `wake` is the second half; it may come after the caller let go of
  // the lock, see `Wakes`.
  [[nodiscard]] std::atomic<std::uint32_t>* signal() {
    return state_.exchange(signalled, std::memory_order_acq_rel) == asleep ? &state_ : nullptr;
  }
  static void wake(std::atomic<std::uint32_t>* word);
  // The waiting thread has gone to sleep (or is about to enter the kernel to): what a test
  // polls for before it checks what a wake-up call does to a sleeping thread.
  [[nodiscard]] bool sleeping() const { return state_.load(std::memory_order_acquire) == asleep; }
  // Forgets a notification; only the waiting thread calls it, between parks. It reads what it
  // forgets (an exchange, not a store), so whatever a notifier wrote before a notification it
  // forgets is seen by the sources the thread checks next.
  void reset() { (void)state_.exchange(idle, std::memory_order_acq_rel); }
  // Parks until notified or the real steady clock reaches `until` (never: `TimePoint::max()`).
  void park_until(TimePoint until);

 private:
  static constexpr std::uint32_t idle = 0;
  static constexpr std::uint32_t signalled = 1;
  static constexpr std::uint32_t asleep = 2;
  std::atomic<std::uint32_t> state_{idle};
};

// The wake-up calls of waiters signalled under a source's lock, made once that lock is let go:
// declared before the lock guard, it makes them when it goes out of scope after the guard. A
// woken thread then does not run into the lock its notifier still holds (it would sleep again on
// it, and the notifier's unlock would need a call of its own to wake it).
//
// A signalled thread may leave its wait before the call (its deadline came, or a spurious
// wake-up let it see the signal), and its waiter's word may then be reused: the call can reach
// whatever futex waits at that address by then, as a spurious wake-up, which every futex user
// of the process tolerates (a `Waiter` parks again until signalled; the C library's locks
// re-check their word). A notification itself is never late: it is marked under the lock.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    for (std::size_t i = 0; i < std::min(count_, first_.size()); ++i) Waiter::wake(first_[i]);
    for (auto* word : rest_) Waiter::wake(word);
  }

  void add(Waiter& w) {
    auto* word = w.signal();
    if (word == nullptr) return;
    if (count_ < first_.size()) {
      first_[count_] = word;
    } else {
      rest_.push_back(word);
    }
    ++count_;
  }

 private:
  std::array<std::atomic<std::uint32_t>*, 4> first_{};
  std::size_t count_ = 0;
  std::vector<std::atomic<std::uint32_t>*> rest_;
};

// Waiters registered with a source, guarded by the source's own mutex.
class WaitList {
 public:
  void add(Waiter* w) { waiters_.push_back(w); }
  void remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);  // keeps the order of registration
  }
  void notify_all() {
    for (Waiter* w : waiters_) w->notify();
  }
  // Signals every waiter now; the wake-up calls wait for `wakes` to go out of scope.
  void notify_all(Wakes& wakes) {
    for (Waiter* w : waiters_) wakes.add(*w);
  }
  // Signals the longest registered waiter (which may be signalled already), as `notify_all`.
  void notify_one(Wakes& wakes) {
    if (!waiters_.empty()) wakes.add(*waiters_.front());
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

// A node of a CallbackList. `fire` runs without any lock of the list held.
class CallbackNode {
 public:
  virtual void fire() noexcept = 0;

 protected:
  ~CallbackNode() = default;

 private:
  friend class CallbackList;
  CallbackNode* prev_ = nullptr;
  CallbackNode* next_ = nullptr;
  bool linked_ = false;
};

// Callbacks that fire once each. `remove` returns only when the node is neither linked nor
// firing on another thread, so once it returns nothing fires for that node any more.
class CallbackList {
 public:
  CallbackList() = default;
  CallbackList(const CallbackList&) = delete;
  CallbackList& operator=(const CallbackList&) = delete;

  // Links the node. Returns false (node not linked) when the list is sealed.
  bool add(CallbackNode* node);
  // Unlinks the node, or waits until its firing on another thread has finished.
  void remove(CallbackNode* node);
  // Fires every linked node once, one at a time, on the calling thread. With `seal` the list
  // refuses further nodes from now on.
  void fire_all(bool seal);
  bool sealed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable fired_;
  CallbackNode* head_ = nullptr;
  CallbackNode* tail_ = nullptr;
  CallbackNode* running_ = nullptr;
  std::thread::id running_thread_;
  bool sealed_ = false;
};

// A callback node that wakes a waiter.
class WakeNode final : public CallbackNode {
 public:
  explicit WakeNode(Waiter* w) : waiter_(w) {}
  void fire() noexcept override { waiter_->notify(); }

 private:
  Waiter* waiter_;
};

}  // namespace trelvon::task_kit::detail
