// Internal: the parking spot of one blocked thread, and intrusive callback lists.
#pragma once

#include <trelvon/task_kit/time.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace trelvon::task_kit::detail {

// One waiting thread. Sources it waits on call `notify()`; the thread re-checks its sources.
// A notification that arrives before the thread parks is kept (no lost wake-ups).
class Waiter {
 public:
  // Callers guarantee the waiter outlives the call (they notify under the lock that the
  // waiting thread needs to deregister). The condition variable is signalled after the mutex
  // is released, so the woken thread does not block on it again at once.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  // Parks until notified or the real steady clock reaches `until`.
  void park_until(TimePoint until) {
    std::unique_lock lock(mutex_);
    if (until == TimePoint::max()) {
      cv_.wait(lock, [&] { return signalled_; });
    } else {
      cv_.wait_until(lock, until, [&] { return signalled_; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// Waiters registered with a source, guarded by the source's own mutex.
class WaitList {
 public:
  void add(Waiter* w) { waiters_.push_back(w); }
  void remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      *it = waiters_.back();
      waiters_.pop_back();
    }
  }
  void notify_all() {
    for (Waiter* w : waiters_) w->notify();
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
