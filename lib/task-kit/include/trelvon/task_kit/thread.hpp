// Threads with explicit stack sizes, captured exceptions, and join sets.
//
//   auto t = Thread::spawn({"snapshot batcher"}, [&] { run(stop); });  // joinable
//   if (!t) return fail(t.error());                   // "failed to spawn thread: ..."
//   spawn_detached({"reaper", small_stack_size}, [] { ... });  // nobody joins it
//
//   JoinSet<int> set;
//   set.spawn({"part"}, [] { return 7; });
//   while (auto r = set.join_next()) { ... *r: tl::expected<int, Panic> ... }
//
// Stack sizes: a node holds hundreds of threads, so no thread gets the 8 MiB default.
// The sizes below are reserved address space; only touched pages cost memory.
// Creating a thread that the system refuses is an error value (`SpawnError`), never a crash.
// Thread names are cut to the 15 characters the kernel keeps.
//
// Scheduling: `Scheduling::batch` runs the thread under the kernel's batch policy, whose
// threads, once woken, wait for the running thread to block or use up its slice instead of
// preempting it. Meant for large sets of threads that another thread wakes many at a time (one
// per workflow instance): the waker then finishes its round of wake-ups before they run. A
// system that refuses the policy leaves the thread under the normal one.
//
// Exceptions: a `Thread`/`spawn_detached` body must not let an exception escape; one that does
// is logged and the process aborts deliberately. `JoinSet` (and the blocking future, the worker
// pool and the supervisor built on this) capture an escaping exception as a `Panic` value
// instead.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/error.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace trelvon::task_kit {

// Long-running tasks (supervised threads), pool workers and other ordinary threads.
inline constexpr std::size_t task_stack_size = 512 * 1024;
// VM driver threads: the step loop and the snapshot codec recurse (nesting budget 1024).
inline constexpr std::size_t driver_stack_size = 4 * 1024 * 1024;
// Small service threads of the kit (timer, signal listener).
inline constexpr std::size_t small_stack_size = 256 * 1024;

enum class Scheduling : std::uint8_t { normal, batch };

struct ThreadOptions {
  std::string name;  // at most 15 characters are kept; empty: the thread is not named
  std::size_t stack_size = task_stack_size;
  Scheduling scheduling = Scheduling::normal;
};

// The operating system refused to create a thread.
struct SpawnError {
  int code;  // errno value

  std::string message() const;              // "failed to spawn thread: {system text}"
  std::vector<std::string> causes() const;  // the system text
  std::string debug() const;                // "SpawnError { code: 11 }"
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

// An exception that escaped a thread body, held as a value.
struct Panic {
  std::optional<std::string> message;  // what() of a std::exception, or a thrown string
  std::exception_ptr exception;        // the exception itself

  // Call only inside a catch block.
  static Panic from_current_exception();
  // The opaque rendering used in logs: "Panic { .. }".
  std::string debug() const { return "Panic { .. }"; }
};

class Thread {
 public:
  Thread() = default;
  [[nodiscard]] static tl::expected<Thread, SpawnError> spawn(ThreadOptions options,
                                                              UniqueFunction body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a still-joinable thread: the owner must have made it end (cancel its token) first.
  ~Thread();

  [[nodiscard]] bool joinable() const { return joinable_; }
  void join();

 private:
  std::uint64_t handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts a thread that nobody joins; it ends when its body returns.
[[nodiscard]] tl::expected<void, SpawnError> spawn_detached(ThreadOptions options,
                                                            UniqueFunction body);

namespace detail {
// Runs `f`, turning an escaping exception into a Panic.
template <typename F>
auto capture(F& f) -> tl::expected<std::invoke_result_t<F&>, Panic> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return tl::unexpected(Panic::from_current_exception());
  }
}
}  // namespace detail

// A set of joinable threads whose results are collected in the order they end.
// Lifecycle: spawn any number; `join_next` yields results; the destructor joins every thread
// still in the set, so the owner must make them end first (cancel the token they watch).
// Threads: one owner thread uses the set; the member threads only hand back their results.
template <typename T>
class JoinSet {
 public:
  using Result = tl::expected<T, Panic>;

  JoinSet() {
    auto [tx, rx] = unbounded_queue<Done>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { join_all(); }

  template <typename F>
  [[nodiscard]] tl::expected<void, SpawnError> spawn(ThreadOptions options, F fn) {
    const std::uint64_t id = next_id_++;
    auto thread = Thread::spawn(std::move(options), [id, tx = tx_, fn = std::move(fn)]() mutable {
      Done done{id, detail::capture(fn)};
      (void)tx.try_send(std::move(done));
    });
    if (!thread) return tl::unexpected(thread.error());
    threads_.emplace(id, std::move(*thread));
    return {};
  }

  [[nodiscard]] std::size_t size() const { return threads_.size(); }
  [[nodiscard]] bool empty() const { return threads_.empty(); }

  // Waits for the next member to end and joins it. Fails with closed when the set is empty,
  // or with cancelled/timed_out (nothing is joined then).
  [[nodiscard]] tl::expected<Result, WaitError> join_next() {
    return join_next_impl(nullptr, Deadline::never());
  }
  [[nodiscard]] tl::expected<Result, WaitError> join_next(const CancellationToken& token,
                                                          Deadline deadline = Deadline::never()) {
    return join_next_impl(&token, deadline);
  }
  [[nodiscard]] tl::expected<Result, WaitError> join_next(Deadline deadline) {
    return join_next_impl(nullptr, deadline);
  }

  // Joins every member, discarding results.
  void join_all() {
    while (!threads_.empty()) (void)join_next();
  }

 private:
  struct Done {
    std::uint64_t id;
    Result result;
  };

  tl::expected<Result, WaitError> join_next_impl(const CancellationToken* token, Deadline d) {
    if (threads_.empty()) return tl::unexpected(WaitError{Failure::closed});
    auto done = token != nullptr ? rx_.recv(*token, d) : rx_.recv(d);
    if (!done) return tl::unexpected(done.error());
    auto it = threads_.find(done->id);
    it->second.join();
    threads_.erase(it);
    return std::move(done->result);
  }

  Sender<Done> tx_;
  Receiver<Done> rx_;
  std::map<std::uint64_t, Thread> threads_;
  std::uint64_t next_id_ = 0;
};

}  // namespace trelvon::task_kit
