// One thread that runs short callbacks at given steady-clock times: the bridge's waits park
// here between polls instead of holding a thread.
//
//   auto timers = Timers::start();
//   auto id = (*timers)->schedule(Deadline::after(interval).time(), [] { pool.submit(poll); });
//   (*timers)->cancel(id);   // true when it had not run; it never runs after that
//
// Callbacks run on the timer thread in time order and must not block (hand work to a pool).
// Lifecycle: the destructor stops the thread and drops the callbacks that never ran.
// Threads: `schedule` and `cancel` from any thread, also from inside a callback.
#pragma once

#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace trelvon::bridge {

class Timers {
 public:
  [[nodiscard]] static tl::expected<std::shared_ptr<Timers>, task_kit::SpawnError> start();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  std::uint64_t schedule(task_kit::TimePoint at, task_kit::UniqueFunction fn);
  bool cancel(std::uint64_t id);

 private:
  Timers() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<task_kit::TimePoint, std::uint64_t>, task_kit::UniqueFunction> due_;
  std::map<std::uint64_t, task_kit::TimePoint> at_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  task_kit::Thread thread_;
};

}  // namespace trelvon::bridge
