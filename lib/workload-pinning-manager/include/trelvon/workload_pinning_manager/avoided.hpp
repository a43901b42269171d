// The instances this node leaves to other nodes for a while: their claim statements skip them
// until then, while any other node may claim them at once (a snapshot this build cannot read,
// which a node of another build may).
//
//   auto avoided = std::make_shared<AvoidedInstances>();      // shared by driver and manager
//   avoided->avoid(id, std::chrono::seconds(4));              // before the pin is released
//   auto skip = avoided->current();                           // each claim: ids still avoided
//
// Holds at most `capacity` instances: past it the one avoided for the shortest time left is
// dropped (claimed again, and avoided again, sooner). Any thread.
#pragma once

#include <trelvon/ids/ids.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

namespace trelvon::workload_pinning_manager {

class AvoidedInstances {
 public:
  static constexpr std::size_t capacity = 1024;
  using Clock = std::chrono::steady_clock;

  // Skips `id` in this node's claims for `period` from now.
  void avoid(const ids::InstanceId& id, Clock::duration period);
  // The instances still avoided (those whose period is over are forgotten).
  [[nodiscard]] std::vector<ids::InstanceId> current();

 private:
  std::mutex mutex_;
  std::map<ids::InstanceId, Clock::time_point> until_;
};

}  // namespace trelvon::workload_pinning_manager
