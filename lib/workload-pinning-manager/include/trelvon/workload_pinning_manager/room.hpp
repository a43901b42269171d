// The room a node claims with: the instance limit, lowered while the system refuses threads
// for more drives, and lifted back at a paced rhythm.
//
//   auto room = std::make_shared<Room>(max_concurrent_instances);
//   // the poll loop claims up to room->limit() minus the pins it tracks, and when it holds
//   // that many already, waits until room->next_rise() (or a pin is handed back);
//   // the execution driver, when a drive's thread is refused while `held` drives run:
//   if (room->refused(held)) log_warn(held, room->configured());   // the first refusal
//
// Each live instance holds a thread of its own; a process under a task limit (a cgroup's
// `pids.max`, `RLIMIT_NPROC`, the kernel's thread and pid limits) may run out of them below the
// instance limit. A refusal lowers the limit to the drives held at that moment, so the node
// claims no more than it runs: an instance handed back goes to another node or to a later
// claim, instead of coming back here at once. While lowered, every drive that ends frees its
// place (its thread serves the next drive), and after a pause the limit rises by an eighth of
// the instance limit. A refusal after a rise lowers it again and doubles the pause; a rise that
// met no refusal by the end of its pause brings the pause back to the first. The pauses are
// those of a worker start that keeps failing: 0.5 s after the first, doubling, at most 30 s.
//
// The room is short of threads from the first refusal until it has stood at the instance limit
// for a whole pause with no refusal: the rise that reaches the limit is one more rise, and a
// refusal after it lowers the limit again, doubles the pause and is not a new first refusal.
// So a shortfall of a few threads, within one step of the limit, keeps its pace growing instead
// of starting again at the first pause (and being named again) each time the limit is reached.
//
// Threads: every method may be called from any thread.
#pragma once

#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/task_kit/time.hpp>

#include <cstdint>
#include <mutex>

namespace trelvon::workload_pinning_manager {

class Room {
 public:
  // The pause before the first rise, and the longest.
  static constexpr task_kit::Duration first_pause = std::chrono::milliseconds(500);
  static constexpr task_kit::Duration longest_pause = std::chrono::seconds(30);

  explicit Room(std::uint64_t configured, const task_kit::Clock& clock = task_kit::system_clock())
      : configured_(configured), limit_(configured), clock_(&clock) {}

  // The instance limit, as configured.
  [[nodiscard]] std::uint64_t configured() const { return configured_; }
  // The most pins to hold now. A pause that has passed lifts the limit by one step first.
  [[nodiscard]] std::uint64_t limit();
  // When the limit rises next, or, at the instance limit while still short, when the room is
  // full again unless a refusal comes first: never while the room is full.
  [[nodiscard]] task_kit::Deadline next_rise() const;
  // Whether the room is short of threads: from a refusal until it has stood at the instance
  // limit for a pause with no refusal. A pause that has passed takes its step first.
  [[nodiscard]] bool short_of_threads();
  // A drive's thread was refused while `held` drives ran: the limit becomes `held`. True for
  // the first refusal since the room was last full (the one to name).
  [[nodiscard]] bool refused(std::uint64_t held);
  // How many times the room was lowered from full (for tests and metrics).
  [[nodiscard]] std::uint64_t lowerings() const;

 private:
  // Takes the step due at `now`, if any. Holds `mutex_`.
  void step(task_kit::TimePoint now);

  const std::uint64_t configured_;
  mutable std::mutex mutex_;
  std::uint64_t limit_;
  task_kit::Backoff pauses_{first_pause, longest_pause};
  task_kit::TimePoint rise_at_{};
  bool short_ = false;
  bool refused_since_rise_ = false;
  std::uint64_t lowerings_ = 0;
  const task_kit::Clock* clock_;
};

}  // namespace trelvon::workload_pinning_manager
