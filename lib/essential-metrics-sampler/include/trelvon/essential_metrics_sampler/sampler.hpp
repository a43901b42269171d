// The task "essential metrics sampler": one node sample per tick into the samples batcher.
//
//   essential_metrics_sampler::run(interval, cells, node_id, std::move(handle), stop);
//
// The first tick is at once; missed ticks are skipped. Each sample is pushed without waiting;
// when the batcher is full or closed it drops and counts the sample itself
// (`trelvon_lossy_batcher_dropped_total{batcher="essential_metrics"}`), which shows in the
// next samples' `essential_metrics_dropped_total`. Returns when `cancel` is cancelled; the
// batcher handle goes with it, which lets the batcher flush its last batch and end.
#pragma once

#include <trelvon/essential_metrics_core/node_sample.hpp>
#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/lossy_batcher/lossy_batcher.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/time.hpp>

#include <chrono>

namespace trelvon::essential_metrics_sampler {

void run(std::chrono::nanoseconds sample_interval, const Cells& cells, const ids::NodeId& node_id,
         lossy_batcher::BatcherHandle<essential_metrics_core::NodeSample> batcher,
         const task_kit::CancellationToken& cancel,
         const task_kit::Clock& clock = task_kit::system_clock());

}  // namespace trelvon::essential_metrics_sampler
