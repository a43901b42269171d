// Threads kept for reuse: each body gets a thread at once, like `spawn_detached`, but a thread
// whose body has returned waits for the next body instead of ending, so a steady stream of
// short-lived bodies (one per workflow instance) does not create and tear down a thread each.
//
//   ThreadPool drivers{{.name = "vm driver", .stack_size = driver_stack_size}};
//   if (auto s = drivers.spawn([in = std::move(inputs)]() mutable { run(std::move(in)); }); !s)
//     return fail(s.error());                          // "failed to spawn thread: ..."
//   ...
//   drivers.join();   // after the owner made every body end: no thread of the pool is left
//
// Not a job queue: a body never waits for a free thread. An idle thread is taken (the one that
// became idle last); when there is none, a new thread is created with the pool's name and
// stack size, and a thread the system refuses is a `SpawnError` value (the body is destroyed,
// nothing runs). Every thread runs its bodies one after another on the same stack.
//
// Between two bodies: the previous body and everything it captured are destroyed before the
// thread waits for the next one, and the thread's current log span is cleared, so nothing of
// one body reaches the next. A body must not let an exception escape (the process aborts, as
// for `spawn_detached`); wrap it (`detail::capture`) when its failure is a value.
//
// An idle thread ends after `idle_timeout` without a body; when `max_idle` threads are idle
// already, a thread whose body returned ends at once. `set_max_idle` changes that bound while
// the pool runs (0: every thread ends with its body, for an owner that must give threads back
// to the system while it is short of them).
//
// Lifecycle: `spawn` may be called from any thread until the pool is closed (a spawn after
// that is refused with EAGAIN). `close` (also the destructor) ends the idle threads at once and
// lets every running body finish, after which its thread ends; it does not wait. `join` closes
// and waits until every thread of the pool has ended: the owner must have made the running
// bodies end first (cancel the token they watch), and must not call it from a pool thread.
#pragma once

#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace trelvon::task_kit {

class ThreadPool {
 public:
  struct Options {
    std::string name;  // every thread's name (at most 15 characters are kept)
    std::size_t stack_size = task_stack_size;
    Scheduling scheduling = Scheduling::normal;  // every thread's policy (see thread.hpp)
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    std::size_t max_idle = 1024;
  };

  explicit ThreadPool(Options options);
  // Closes the pool (see `close`); does not wait.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `body` on an idle thread of the pool or on a new one.
  [[nodiscard]] tl::expected<void, SpawnError> spawn(UniqueFunction body);

  // From now on at most `max_idle` threads wait for a body; the idle threads beyond it end at
  // once (those idle longest first).
  void set_max_idle(std::size_t max_idle);

  // Refuses further bodies, ends the idle threads and lets the running bodies finish.
  void close();
  // Closes and waits until every thread of the pool has ended.
  void join();

  // Threads started and not yet ended (idle ones included).
  [[nodiscard]] std::size_t live_threads() const;
  // Threads waiting for a body.
  [[nodiscard]] std::size_t idle_threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trelvon::task_kit
