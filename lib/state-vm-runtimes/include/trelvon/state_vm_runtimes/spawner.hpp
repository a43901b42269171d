// Spawned: the handle of one running VM driver, shared between the VM runtimes cache entry and
// the drives that hold it.
//
//   task_kit::ThreadPool drivers{{.name = "vm driver", .stack_size = driver_stack_size}};
//   auto spawned = spawn(drivers, std::move(inputs), {executable_handle});  // driver started
//   spawned.value()->cancel();                    // fence or shutdown: ask the driver to stop
//   Evicted end = spawned.value()->evicted();     // waits for the driver's end
//
// `spawn` gives the driver a fresh cancellation token (linked to no other token) and starts
// `vm_driver::run` on a thread of the given pool (an idle one, else a new one with the pool's
// stack size), carrying the log span current at the call. A thread the system refuses (or a
// closed pool) is a SpawnError and nothing runs.
//
// `evicted` waits (callers queue, one at a time on the driver's handle; the interruptible form
// leaves the queue when its token is cancelled) and returns `Stopped` with the driver's end the
// first time; every later call returns `AlreadyReported` at once. Waiting logs "vm driver
// terminated" or "vm driver thread panicked" (vm-driver-thread). `cancel` may be called any number
// of times from any thread; after the driver ended it changes nothing.
//
// Dropping a Spawned cancels its token first (a driver still running stops at its next check),
// then releases the keep-alive list (the executable's cache handle). Nothing joins the thread:
// once the driver and its inputs are gone it returns to its pool.
//
// `prepare` builds the same handle without a thread: the driver runs on the thread of the first
// `evicted` call, inside the log span current at `prepare`, and that call returns its end. Its
// interrupt then cancels the driver (which ends as cancelled, and the call returns that end)
// instead of giving up the wait; a call whose interrupt is cancelled before the driver started
// returns nothing and leaves it to run on the next call. Later and concurrent callers wait as
// above. The caller's thread needs `task_kit::driver_stack_size` of stack. A Spawned dropped
// before any call never runs its driver. This saves a thread and two hand-offs per instance for
// a caller that would only wait for the end anyway.
#pragma once

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/thread_pool.hpp>
#include <trelvon/vm_driver/driver.hpp>
#include <trelvon/vm_driver_thread/handle.hpp>

#include <tl/expected.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace trelvon::state_vm_runtimes {

using DriverEnd = vm_driver_thread::Error<vm_driver::Error>;

struct Evicted {
  // Set: the driver's end, reported now. Empty: an earlier caller already received it.
  std::optional<DriverEnd> stopped;
  bool already_reported() const { return !stopped.has_value(); }
};

// True when the end stands for the instance's own end (it finished).
bool ends_instance(const DriverEnd& end);

class Spawned {
 public:
  using KeepAlive = std::vector<std::shared_ptr<const void>>;

  Spawned(task_kit::CancellationToken token, vm_driver_thread::Handle<vm_driver::Error> handle,
          KeepAlive keep_alive)
      : token_(std::move(token)), handle_(std::move(handle)), keep_alive_(std::move(keep_alive)) {}
  // A driver not started yet (see `prepare`); `inputs.token` must be `token`.
  Spawned(task_kit::CancellationToken token, vm_driver::Inputs inputs, log::SpanRef span,
          KeepAlive keep_alive)
      : token_(std::move(token)),
        deferred_(std::move(inputs)),
        span_(std::move(span)),
        keep_alive_(std::move(keep_alive)) {}
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  [[nodiscard]] Evicted evicted();
  // As `evicted`, but gives up (nothing, the end stays to be taken) once `interrupt` is
  // cancelled.
  [[nodiscard]] std::optional<Evicted> evicted(const task_kit::CancellationToken& interrupt);
  void cancel() const { token_.cancel(); }

 private:
  DriverEnd run_here(vm_driver::Inputs inputs, const task_kit::CancellationToken& interrupt);

  task_kit::CancellationToken token_;
  std::mutex completion_;
  std::condition_variable turn_;  // one waiter on the handle at a time
  bool busy_ = false;
  std::optional<vm_driver_thread::Handle<vm_driver::Error>> handle_;  // empty once consumed
  std::optional<vm_driver::Inputs> deferred_;  // a prepared driver, until a caller runs it
  log::SpanRef span_;
  KeepAlive keep_alive_;
};

// Starts the driver of one instance; `inputs.token` is replaced by the driver's own token.
[[nodiscard]] tl::expected<std::shared_ptr<Spawned>, task_kit::SpawnError> spawn(
    task_kit::ThreadPool& threads, vm_driver::Inputs inputs, Spawned::KeepAlive keep_alive);
// As `spawn`, but the driver runs in the first `evicted` call (see above).
[[nodiscard]] std::shared_ptr<Spawned> prepare(vm_driver::Inputs inputs,
                                               Spawned::KeepAlive keep_alive);

// A Spawned whose driver runs nothing: its end is `Finished` at once (its short-lived thread,
// `finished_stack_size`, only hands that end over). For an instance whose outcome is stored
// already, which is parked without its VM taking a single step.
inline constexpr std::size_t finished_stack_size = 64 * 1024;
[[nodiscard]] tl::expected<std::shared_ptr<Spawned>, task_kit::SpawnError> spawn_finished();

}  // namespace trelvon::state_vm_runtimes
