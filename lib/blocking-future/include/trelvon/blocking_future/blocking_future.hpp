// Run a function to completion on a new, detached OS thread and wait for its result.
//
//   auto handle = spawn_thread([runtime = std::move(rt)]() mutable { return drive(runtime); });
//   if (!handle) return fail(handle.error());       // "failed to spawn thread: ..."
//   auto result = handle->join();                    // the function's value, or its Panic;
//                                                    // closed once the result was handed out
//
// `spawn_thread` takes ownership of the function and everything it captures (it must borrow
// nothing from the caller) and starts one unnamed thread with the given stack size (default
// `task_kit::driver_stack_size`), or on a thread of a `task_kit::ThreadPool`; there is no limit.
// The thread is detached: nothing ever joins it at the OS level (a pool's thread waits for the
// pool's next body instead of ending). An exception escaping the function is caught on that
// thread and becomes the `Panic` of the result. A thread the system refuses is reported as a
// `SpawnError` value and nothing runs. The result is sent only once the function and
// everything it captured are destroyed: when a join returns, nothing of the function lives.
//
// The `JoinHandle` is move-only and owned by whoever waits. Dropping it neither stops nor
// cancels the thread: the function runs to its own end (stop it through a token it watches)
// and its result is dropped on that thread. Waiting on the handle may be interrupted by a
// token or a deadline without losing the result: wait again later.
#pragma once

#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/thread_pool.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace trelvon::blocking_future {

// The function's value, or the exception that escaped it.
template <typename T>
using ThreadResult = tl::expected<T, task_kit::Panic>;

namespace detail {
// The result channel's sender went away without a result: the thread body always sends, so
// this is an invariant violation. Logs and aborts.
[[noreturn]] void sender_dropped();
struct Starter;
}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&& other) noexcept : rx_(std::exchange(other.rx_, std::nullopt)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) rx_ = std::exchange(other.rx_, std::nullopt);
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Blocks until the thread's result is in. A handle whose thread has already ended returns
  // at once with the stored result. The result is handed out once: a handle that gave it
  // already (or was moved from) fails with closed.
  [[nodiscard]] tl::expected<ThreadResult<T>, task_kit::WaitError> join() {
    if (!rx_) return closed();
    return taken(rx_->recv());
  }
  // As `join`, interruptible: fails with cancelled or timed_out, keeping the result for a
  // later wait.
  [[nodiscard]] tl::expected<ThreadResult<T>, task_kit::WaitError> join(
      const task_kit::CancellationToken& token,
      task_kit::Deadline deadline = task_kit::Deadline::never()) {
    if (!rx_) return closed();
    return taken(rx_->recv(token, deadline));
  }
  // The result if the thread has ended, else empty (closed as for `join`).
  [[nodiscard]] tl::expected<ThreadResult<T>, task_kit::WaitError> try_join() {
    if (!rx_) return closed();
    return taken(rx_->try_recv());
  }

 private:
  friend struct detail::Starter;
  explicit JoinHandle(task_kit::OneshotReceiver<ThreadResult<T>> rx) : rx_(std::move(rx)) {}

  static tl::unexpected<task_kit::WaitError> closed() {
    return tl::unexpected(task_kit::WaitError{task_kit::Failure::closed});
  }
  // The channel ends once its one result is taken; closed before that means the thread
  // body's sender vanished unsent, which never happens.
  tl::expected<ThreadResult<T>, task_kit::WaitError> taken(
      tl::expected<ThreadResult<T>, task_kit::WaitError> r) {
    if (r) {
      rx_.reset();
    } else if (r.error().kind == task_kit::Failure::closed) {
      detail::sender_dropped();
    }
    return r;
  }

  std::optional<task_kit::OneshotReceiver<ThreadResult<T>>> rx_;
};

namespace detail {
struct Starter {
  // Runs `f` through `start` (which starts a thread with the body it is given) and returns
  // the handle of its result.
  template <typename F, typename Start>
  static auto start(F f, Start&& start)
      -> tl::expected<JoinHandle<std::invoke_result_t<F&>>, task_kit::SpawnError> {
    using T = std::invoke_result_t<F&>;
    auto [tx, rx] = task_kit::oneshot<ThreadResult<T>>();
    auto started = start([tx = std::move(tx), f = std::optional<F>(std::move(f))]() mutable {
      auto result = task_kit::detail::capture(*f);
      // The function and everything it captured are gone before the result is out, so a
      // joiner never sees them alive.
      f.reset();
      // A dropped handle makes the send fail; the result is then dropped here.
      (void)tx.send(std::move(result));
    });
    if (!started) return tl::unexpected(started.error());
    return JoinHandle<T>(std::move(rx));
  }
};
}  // namespace detail

template <typename F>
[[nodiscard]] auto spawn_thread(F f, std::size_t stack_size = task_kit::driver_stack_size)
    -> tl::expected<JoinHandle<std::invoke_result_t<F&>>, task_kit::SpawnError> {
  return detail::Starter::start(std::move(f), [stack_size](task_kit::UniqueFunction body) {
    return task_kit::spawn_detached({"", stack_size}, std::move(body));
  });
}

// As above, on a thread of `pool` (an idle one, or a new one with the pool's name and stack
// size). The thread goes back to the pool after the function and its captures are destroyed;
// the handle behaves the same.
template <typename F>
[[nodiscard]] auto spawn_thread(task_kit::ThreadPool& pool, F f)
    -> tl::expected<JoinHandle<std::invoke_result_t<F&>>, task_kit::SpawnError> {
  return detail::Starter::start(
      std::move(f), [&pool](task_kit::UniqueFunction body) { return pool.spawn(std::move(body)); });
}

}  // namespace trelvon::blocking_future
