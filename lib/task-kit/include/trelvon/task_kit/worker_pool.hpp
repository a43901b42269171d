// A small fixed pool of threads for short blocking steps (name resolution, runner detection).
//
//   WorkerPool pool{{.threads = 4, .name = "blocking"}};
//   auto reply = pool.run([] { return resolve(host); });     // a one-shot of tl::expected<R,
//   Panic> auto r = reply->recv(stop);
//
// Jobs run in submission order on whichever worker is free. A job that throws yields a Panic
// in its reply; the worker survives. Lifecycle: `stop` (or the destructor) refuses new jobs,
// lets the workers finish every job already queued, and joins them. Any thread may submit;
// `stop` must not be called from a job. Jobs must be short: a long job holds a worker.
#pragma once

#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace trelvon::task_kit {

// The pool was stopped, or could not start its threads.
struct PoolError {
  enum class Kind : std::uint8_t { stopped, spawn } kind;
  std::optional<SpawnError> spawn;

  std::string message() const;  // "worker pool stopped" | "starting worker pool: {spawn}"
  std::vector<std::string> causes() const;
  std::string debug() const;
};

class WorkerPool {
 public:
  struct Options {
    std::size_t threads = 2;
    std::string name = "worker pool";
    std::size_t stack_size = task_stack_size;
  };

  // Starts the workers; a refused thread stops the ones already started.
  [[nodiscard]] static tl::expected<std::unique_ptr<WorkerPool>, PoolError> start(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; fails with stopped after `stop`.
  [[nodiscard]] tl::expected<void, PoolError> submit(UniqueFunction job);

  // Queues `fn` and returns the receiving end of its result.
  template <typename F>
  [[nodiscard]] auto run(F fn)
      -> tl::expected<OneshotReceiver<tl::expected<std::invoke_result_t<F&>, Panic>>, PoolError> {
    using Result = tl::expected<std::invoke_result_t<F&>, Panic>;
    auto [tx, rx] = oneshot<Result>();
    auto submitted = submit(
        [tx = std::move(tx), fn = std::move(fn)]() mutable { (void)tx.send(detail::capture(fn)); });
    if (!submitted) return tl::unexpected(submitted.error());
    return std::move(rx);
  }

  void stop();

 private:
  WorkerPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<UniqueFunction> jobs_;
  bool stopping_ = false;
  std::vector<Thread> threads_;
};

}  // namespace trelvon::task_kit
