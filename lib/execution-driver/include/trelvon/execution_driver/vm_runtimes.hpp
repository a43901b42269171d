// What the execution driver needs of the VM runtimes cache: get (or revive) the running VM of
// an instance, wait for its driver to end, and ask it to stop.
//
//   auto vm = runtimes.obtain(instance_id);          // revives on first use; blocks
//   if (!vm) log(vm.error().debug());                // the factory's error
//   auto end = vm->vm->evicted(wake);                // until the driver ends or `wake` fires
//   if (!end) { vm->vm->cancel(); end = vm->vm->evicted(never); }
//
// `RunningVm` is the cache's shared handle of one live VM driver (one per cached instance;
// two drives of the same instance on one node share it). `ObtainedVm::guard` keeps the cache
// entry in use while a drive holds it; releasing it makes the entry idle.
//
// Threads: every method may be called from any thread. `evicted` blocks; `cancel` never does.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trelvon::execution_driver {

// How a VM's driver ended, as a drive acts on it.
struct VmEnd {
  enum class Kind : std::uint8_t {
    // The workflow is over: no ready frame and no waiting promise, or its outcome was already
    // recorded (the outcome row conflicts). The instance is parked.
    finished,
    // The executable failed deterministically (an interpreter error that a revival would only
    // repeat, such as sleep(0)). `detail` is the error's text.
    step_error,
    // The driver observed its cancellation.
    cancelled,
    // Any other end: snapshot, effect or settlement failures, a panicked driver thread.
    // Transient: a later revival may succeed. `detail` is the reason's debug form.
    failed,
    // The driver's end was already handed to another caller of `evicted`.
    already_reported,
    // The instance waits only on sleeps, the earliest at `wake_at`, and its snapshot is stored:
    // its pin goes back with that wake as the instant from which any node may claim it.
    dormant,
  };
  Kind kind = Kind::failed;
  std::string detail;
  timestamp::UtcMicros wake_at{};  // dormant only (UTC, this node's clock)

  // "Finished", "StepError(\"...\")", "Cancelled", "Failed(...)", "AlreadyReported",
  // "Dormant(<wake_at micros>)"
  [[nodiscard]] std::string debug() const;
};

class RunningVm {
 public:
  virtual ~RunningVm() = default;
  // Blocks until the driver has ended (its end; `already_reported` for every caller after the
  // first) or `interrupt` is cancelled (nothing).
  [[nodiscard]] virtual std::optional<VmEnd> evicted(
      const task_kit::CancellationToken& interrupt) = 0;
  // Asks the driver to stop; returns at once. Idempotent.
  virtual void cancel() = 0;
};

struct ObtainedVm {
  std::shared_ptr<RunningVm> vm;
  std::shared_ptr<void> guard;  // keeps the cache entry in use; may be null
};

// The factory's error when an instance cannot be revived, in its structured debug form (for
// example "Inner(Load(NotFound { .. }))").
struct RevivalError {
  std::string detail;
  // The instance's request rows could not be locked for this node (another transaction held
  // them or their table): nothing is wrong with the instance, and a later claim tries again.
  bool locks_not_taken = false;
  // The instance's snapshot is one this build cannot read where another build may (a newer
  // format, chunks not found): why, as "snapshot format 3 written by a newer build".
  std::optional<std::string> unreadable_snapshot;
  [[nodiscard]] std::string message() const { return "failed to revive vm: " + detail; }
  [[nodiscard]] std::string debug() const { return detail; }
};

class VmRuntimes {
 public:
  virtual ~VmRuntimes() = default;
  // The running VM of `id`, revived on first use (not interrupted by shutdown or fencing).
  [[nodiscard]] virtual tl::expected<ObtainedVm, RevivalError> obtain(
      const ids::InstanceId& id) = 0;
};

}  // namespace trelvon::execution_driver
