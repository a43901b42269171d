// The pin of one claimed workload as the execution driver holds it, and what a drive hands
// back with it.
//
//   PinnedHandle handle = ...;                 // from the pinning manager's pinned batches
//   run_vm(handle.id(), handle.fence());       // stop the VM once the fence is cancelled
//   std::move(handle).unpin(UnpinMode::park);  // or just drop it: that releases the pin
//   std::move(handle).sleep_until(wake_at);    // the instance waits only on sleeps
//   std::move(handle).leave();                 // its snapshot is unreadable to this build
//
// A handle sends exactly one unpin request: an explicit `unpin` consumes it, and dropping a
// handle that was not unpinned sends (id, release). Every request carries the sequence number
// of the pin it belongs to, so that the pinning manager can tell a request of a replaced pin
// (the same instance claimed again by this node) from one of the live pin. When the manager
// no longer takes requests the send is dropped silently and the pin lapses at its expiry.
//
// Threads: a handle is used by one thread at a time (move it between threads); sending never
// blocks. The fence token may be observed from any thread.
#pragma once

#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <cstdint>
#include <optional>

namespace trelvon::workload_pinning_manager {

using InstanceId = ids::InstanceId;
using NodeId = ids::NodeId;
// Release (0): the row's pin is cleared and any node may claim it. Park (1): the row is
// deleted; only a finished workflow is parked. Sleep (2): the row's expiry becomes the
// request's `wake_at`, from when any node may claim it; only an instance that waits on nothing
// but sleeps, its snapshot stored, is put to sleep. Leave (3): this build cannot read the
// instance's snapshot; the row takes a back-off (see `backend_postgres::UnpinMode`).
using UnpinMode = backend_postgres::UnpinMode;
using UtcMicros = backend_postgres::UtcMicros;

// The sequence number of one pin within one pinning manager: every claimed (id) gets a new one.
using PinSeq = std::uint64_t;

struct UnpinRequest {
  InstanceId id;
  UnpinMode mode = UnpinMode::release;
  PinSeq pin = 0;
  UtcMicros wake_at{};  // sleep only
};

class PinnedHandle {
 public:
  PinnedHandle(InstanceId id, PinSeq pin, task_kit::Sender<UnpinRequest> unpin_sender,
               task_kit::CancellationToken fence, std::int64_t times_left = 0)
      : id_(id),
        pin_(pin),
        unpin_sender_(std::move(unpin_sender)),
        fence_(std::move(fence)),
        times_left_(times_left) {}
  PinnedHandle(PinnedHandle&& other) noexcept
      : id_(std::exchange(other.id_, std::nullopt)),
        pin_(other.pin_),
        unpin_sender_(std::move(other.unpin_sender_)),
        fence_(other.fence_),
        times_left_(other.times_left_) {}
  PinnedHandle& operator=(PinnedHandle&& other) noexcept {
    if (this != &other) {
      send(UnpinMode::release);
      id_ = std::exchange(other.id_, std::nullopt);
      pin_ = other.pin_;
      unpin_sender_ = std::move(other.unpin_sender_);
      fence_ = other.fence_;
      times_left_ = other.times_left_;
    }
    return *this;
  }
  PinnedHandle(const PinnedHandle&) = delete;
  PinnedHandle& operator=(const PinnedHandle&) = delete;
  ~PinnedHandle() { send(UnpinMode::release); }

  // The instance id. Only valid before the handle is unpinned or moved from.
  [[nodiscard]] const InstanceId& id() const { return *id_; }
  [[nodiscard]] PinSeq pin() const { return pin_; }
  // Cancelled by the pinning manager when the pin can no longer be trusted.
  [[nodiscard]] const task_kit::CancellationToken& fence() const { return fence_; }
  [[nodiscard]] bool is_fenced() const { return fence_.is_cancelled(); }
  // How many times in a row nodes left the instance (`leave`) before this claim: 0 the first
  // time a node cannot read its snapshot, which is the time to name it.
  [[nodiscard]] std::int64_t times_left() const { return times_left_; }
  // Blocks until the pin is fenced (true) or the deadline passes (false).
  bool fenced(task_kit::Deadline deadline = task_kit::Deadline::never()) const {
    return fence_.wait(deadline);
  }

  // Hands the pin back with `mode`; the handle is empty afterwards.
  void unpin(UnpinMode mode) && { send(mode); }
  // Hands the pin back with `UnpinMode::sleep`: no node claims the instance before `wake_at`.
  void sleep_until(UtcMicros wake_at) && { send(UnpinMode::sleep, wake_at); }
  // Hands the pin back with `UnpinMode::leave`: this build cannot read the instance's snapshot.
  // Nodes of this build leave it alone for a back-off that doubles with each leave in a row; a
  // node of a later build takes it at once.
  void leave() && { send(UnpinMode::leave); }

 private:
  void send(UnpinMode mode, UtcMicros wake_at = {}) {
    if (!id_) return;
    const InstanceId id = *std::exchange(id_, std::nullopt);
    (void)unpin_sender_.try_send(UnpinRequest{id, mode, pin_, wake_at});
  }

  std::optional<InstanceId> id_;
  PinSeq pin_ = 0;
  task_kit::Sender<UnpinRequest> unpin_sender_;
  task_kit::CancellationToken fence_;
  std::int64_t times_left_ = 0;
};

}  // namespace trelvon::workload_pinning_manager
