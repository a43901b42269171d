// The execution driver: the supervised task "execution driver", which turns pinned workloads
// into running VMs and hands every pin back when its VM stops.
//
//   DriveContext context{runtimes, outcomes};
//   run(stop.child(), std::move(pinned_batches_rx), context);   // returns once drained
//
// `run` takes batches of `PinnedHandle`s from the pinning manager and runs each handle's drive
// on a thread of its own ("vm drive", `drive_stack_size`, batch scheduling; the thread of an
// ended drive serves a later one). A drive obtains the instance's VM (reviving it on first
// use), then waits for the first of: the VM's driver ends, the pin is fenced, shutdown. On a
// fence or shutdown it stops the VM and waits for its end. It then hands the pin back:
// - fenced: release, whatever the VM's end;
// - finished (no ready frame and no waiting promise, or an outcome already recorded): park;
// - a step error of the executable: the error is recorded as the workflow's outcome (an
//   unhandled "RuntimeError" with the error's text) and the instance parked; if that write
//   fails, release;
// - dormant (the instance waits only on sleeps far ahead, its snapshot stored): the pin goes
//   back with the earliest wake, so no node claims the instance before then and any node may
//   after; the VM and the drive's thread are free meanwhile;
// - anything else (cancelled, failed, already reported, a failed revival): release. A failed
//   revival is logged at ERROR "failed to revive VM", or at WARN "revival given up: pinning
//   fenced" when the pin was fenced by then (the revival stops handing calls out at the fence),
//   or, when only the instance's request locks were not taken (their rows or table held by
//   another transaction), at WARN "revival given up: request locks not taken", once per
//   instance until one of its revivals succeeds.
// - a revival that finds a snapshot this build cannot read (a newer format, chunks not found):
//   named once per instance at WARN, "snapshot format 3 written by a newer build; leaving the
//   instance for a node that reads it" (the first time any node leaves it: the claim says how
//   many leaves in a row it had), then handed back without any outcome with
//   `PinnedHandle::leave`: the row itself keeps nodes of this build off the instance for a
//   back-off (1 s after the first leave, doubling up to 60 s), while a node of a later build
//   takes it at once; this node serves other work meanwhile.
//
// A drive whose thread the system refuses (a task limit: the cgroup's `pids.max`,
// `RLIMIT_NPROC`, the kernel's thread limits) does not start: its pin is released at once, and
// so are the pins of the rest of its batch. The drives started last, `spare_threads` of them
// (at most half of the drives held),
// stop their VMs and hand their pins back too (the node's instances wait on its workers, which
// need threads as well), and the room the pinning manager claims with is lowered to the drives
// kept (`Room::refused`), so that the node claims no more than it runs and an instance handed
// back goes to another node or to a later claim. While the room is short of threads, the thread
// of every drive that ends (those given up first) ends with it, so that it goes back to the
// system before the room claims again; once the room is full, ended drives' threads wait for
// the next drive again (the pool's idle time). Named once at WARN, "no thread for another VM
// drive; claiming no more than the drives running until threads start again" (`held`,
// `keeping`, `limit`, `handed_back`, `error`), the first time since the room was last full;
// later refusals at DEBUG.
//
// Shutdown: after the token is cancelled no new drive starts; late batches are released; each
// running drive stops its VM through its child token. `run` returns once the pinning manager
// has closed the queue, the last drive has ended and every drive thread is gone. Drives are never
// abandoned.
//
// Log target `trelvon_execution_driver`; metrics
// `trelvon_execution_driver_instances_revived_total` and `..._evicted_total`.
#pragma once

#include <trelvon/execution_driver/terminal_outcomes.hpp>
#include <trelvon/execution_driver/vm_runtimes.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>
#include <trelvon/workload_pinning_manager/room.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace trelvon::execution_driver {

using workload_pinning_manager::PinnedBatchReceiver;
using workload_pinning_manager::PinnedHandle;

// The instances whose revival found their request locks not taken, so that each is warned of
// once. Any thread. Holds at most `capacity` instances (forgets them all when full).
class LocksNotTakenNotes {
 public:
  static constexpr std::size_t capacity = 65536;
  // True the first time for `id` since it was last forgotten.
  [[nodiscard]] bool first(const ids::InstanceId& id);
  void forget(const ids::InstanceId& id);

 private:
  std::mutex mutex_;
  std::set<ids::InstanceId> noted_;
};

struct DriveContext {
  std::shared_ptr<VmRuntimes> runtimes;
  std::shared_ptr<TerminalOutcomes> outcomes;
  // Called when a drive starts, before the VM is obtained, with the instance and its pin's
  // fence; what it returns is held until the drive ends (the node makes the fence end the
  // instance's hand-offs of calls). May be empty.
  std::function<std::shared_ptr<void>(const ids::InstanceId&, const task_kit::CancellationToken&)>
      enter_fence = nullptr;
  // Shared by the drives of one driver.
  std::shared_ptr<LocksNotTakenNotes> locks_not_taken = std::make_shared<LocksNotTakenNotes>();
  // The pinning manager's room, lowered when a drive's thread is refused (the node passes the
  // one it gives the pinning manager). When empty, `run` keeps one of its own that lowers
  // nothing else.
  std::shared_ptr<workload_pinning_manager::Room> room = nullptr;
  // When a drive's thread is refused, the drives started last that are given up besides (at
  // most half of those held), so that the threads they held go back to the system (the node: its
  // workers' action threads and a few of its own).
  std::uint64_t spare_threads = 16;
};

// Stack of a drive thread: a revival decodes stored blobs on it, and the VM's driver may run on
// it (a factory that runs drivers on the thread waiting for their end).
inline constexpr std::size_t drive_stack_size = task_kit::driver_stack_size;

void run(task_kit::CancellationToken shutdown, PinnedBatchReceiver batches, DriveContext context);

// One drive, on the calling thread.
void drive_one(PinnedHandle handle, const DriveContext& context,
               const task_kit::CancellationToken& shutdown);

}  // namespace trelvon::execution_driver
