/*
 * Takes a node sample at each tick and pushes it into the batcher until the wait for a tick
 * reports cancellation.
 */
#include <trelvon/essential_metrics_sampler/recorder.hpp>
#include <trelvon/essential_metrics_sampler/sampler.hpp>
#include <trelvon/task_kit/interval.hpp>

namespace trelvon::essential_metrics_sampler {

// `cells`, `node_id`, `cancel` and `clock` are references, so they must outlive the call, which
// matters when it runs on its own thread.
void run(std::chrono::nanoseconds sample_interval, const Cells& cells, const ids::NodeId& node_id,
         lossy_batcher::BatcherHandle<essential_metrics_core::NodeSample> batcher,
         const task_kit::CancellationToken& cancel, const task_kit::Clock& clock) {
  task_kit::Interval every(std::chrono::duration_cast<task_kit::Duration>(sample_interval),
                           task_kit::MissedTick::skip, clock);
  while (every.tick(cancel)) batcher.push(recorder::sample(cells, node_id));
}

}  // namespace trelvon::essential_metrics_sampler
