/*
 * Runs callbacks one at a time on a single thread, earliest first. `due_` orders them by (time,
 * id) and `at_` gives the time for an id, so both maps must change together under `mutex_`.
 * `schedule` adds an entry and wakes the thread if it is now the earliest; `run` removes an entry
 * from both maps before calling it, so `cancel` returns false once a callback has begun.
 */
#include "timers.hpp"

#include <trelvon/log/log.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

namespace trelvon::bridge {
namespace {
const log::Logger logger{"trelvon_bridge::timers"};
}

tl::expected<std::shared_ptr<Timers>, task_kit::SpawnError> Timers::start() {
  std::shared_ptr<Timers> timers(new Timers());
  // The thread gets a raw pointer: a shared one would keep the object alive, and the destructor
  // that stops the thread would not run.
  auto thread = task_kit::Thread::spawn({"bridge timers", task_kit::small_stack_size},
                                        [t = timers.get()] { t->run(); });
  if (!thread) return tl::unexpected(thread.error());
  timers->thread_ = std::move(*thread);
  return timers;
}

Timers::~Timers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Callbacks that never ran are destroyed here, outside the lock.
  decltype(due_) rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(due_);
    at_.clear();
  }
}

std::uint64_t Timers::schedule(task_kit::TimePoint at, task_kit::UniqueFunction fn) {
  std::uint64_t id;
  bool first;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    at_.emplace(id, at);
    // Ids rise, so of two entries with equal times the older stays first, and the newer needs no
    // wake-up.
    first = due_.begin()->first.second == id;
  }
  if (first) changed_.notify_one();
  return id;
}

bool Timers::cancel(std::uint64_t id) {
  task_kit::UniqueFunction dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  const auto it = at_.find(id);
  if (it == at_.end()) return false;
  const auto node = due_.find(std::make_pair(it->second, id));
  dropped = std::move(node->second);
  due_.erase(node);
  at_.erase(it);
  return true;
}

void Timers::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = due_.begin()->first.first;
    const auto now = task_kit::SteadyClock::now();
    if (now < next) {
      // Far times (up to the end of the time line) are waited for an hour at a time.
      changed_.wait_until(lock,
                          std::min(next, task_kit::saturating_add(now, std::chrono::hours(1))));
      continue;
    }
    auto node = due_.extract(due_.begin());
    at_.erase(node.key().second);
    // Callbacks may call `schedule` or `cancel`, which lock this non-recursive mutex.
    lock.unlock();
    try {
      node.mapped()();
    } catch (const std::exception& e) {
      logger.error("timer callback failed", {{"error", e.what()}});
    } catch (...) {
      logger.error("timer callback failed", {{"error", "unknown exception"}});
    }
    {
      auto done = std::move(node);  // the callback's captures go before the lock is taken
    }
    lock.lock();
  }
}

}  // namespace trelvon::bridge
