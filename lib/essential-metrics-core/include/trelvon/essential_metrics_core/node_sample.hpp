// The essential metrics of one node at one instant, as the sampler takes them and the
// observability store keeps them.
//
//   NodeSample s{.node_id = id, .sampled_at = UtcMicros::now(), ...};
//   s.action_dequeue_seconds.counts.back();   // every observation since the previous sample
//
// Plain values; any thread.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace trelvon::essential_metrics_core {

// One histogram as sampled: entry i counts the observations at or below bound i; the last
// entry (one more than there are bounds) counts them all. `sum` adds their values.
struct BucketedHistogram {
  std::vector<std::uint64_t> counts{};
  double sum = 0;
  friend bool operator==(const BucketedHistogram&, const BucketedHistogram&) = default;
};

struct NodeSample {
  ids::NodeId node_id;
  timestamp::UtcMicros sampled_at{};
  std::uint64_t worker_pool_size = 0;
  std::uint64_t max_in_flight_actions = 0;
  std::uint64_t in_flight_actions = 0;
  std::uint64_t queued_action_dispatches = 0;
  std::uint64_t driven_vm_runtimes = 0;
  std::uint64_t actions_completed_total = 0;
  std::optional<timestamp::UtcMicros> last_action_completed_at{};
  BucketedHistogram action_dequeue_seconds{};   // 11 counts
  BucketedHistogram action_handling_seconds{};  // 13 counts
  std::uint64_t essential_metrics_dropped_total = 0;
  std::uint64_t observability_events_dropped_total = 0;
  friend bool operator==(const NodeSample&, const NodeSample&) = default;
};

}  // namespace trelvon::essential_metrics_core
