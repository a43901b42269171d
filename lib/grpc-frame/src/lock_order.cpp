/*
 * Switches off Abseil's mutex deadlock detection process-wide, so lock-order cycles go unreported.
 */
#include <trelvon/grpc_frame/lock_order.hpp>

#include <absl/synchronization/mutex.h>

namespace trelvon::grpc_frame {

void stop_tracking_lock_order() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace trelvon::grpc_frame
