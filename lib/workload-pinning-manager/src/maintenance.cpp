#include "loops.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/select.hpp>

#include <fmt/format.h>

#include <set>

namespace trelvon::workload_pinning_manager {

std::chrono::milliseconds lapse_window(std::chrono::milliseconds pinning_ttl,
                                       std::chrono::milliseconds fencing_margin) {
  if (fencing_margin >= pinning_ttl) return std::chrono::milliseconds::zero();
  return pinning_ttl - fencing_margin;
}

namespace detail {

namespace {

const log::Logger logger{"trelvon_workload_pinning_manager::maintenance"};

// The first point of the grid `next + k * period` that lies after `now`.
task_kit::TimePoint next_on_grid(task_kit::TimePoint next, task_kit::Duration period,
                                 task_kit::TimePoint now) {
  if (period <= task_kit::Duration::zero()) return now;
  if (now < next) return next;
  const auto missed = (now - next) / period + 1;
  return task_kit::saturating_add(next, period * missed);
}

}  // namespace

tl::expected<void, std::pair<MaintenanceError, StillTracked>> MaintenanceLoop::run() {
  const auto window =
      std::chrono::duration_cast<task_kit::Duration>(lapse_window(pinning_ttl, fencing_margin));
  const auto period = std::chrono::duration_cast<task_kit::Duration>(pinning_heartbeat);
  ActiveSet active;
  bool batches_closed = false;
  const task_kit::CancellationToken cancel = stop_maintenance.child();
  task_kit::TimePoint next_heartbeat = clock->now();
  task_kit::Sender<PinnedBatch> batches_parked;
  task_kit::Sender<UnpinRequest> unpins_parked;
  std::uint64_t reports = 0;
  auto count = [&] { return PinnedCount{++reports, active.size()}; };

  struct Exit {
    ~Exit() { logger.debug("maintenance loop exiting"); }
  } exit_log;

  auto forward = [&](UnpinRequest request) {
    switch (active.fence_and_stop_tracking(request.id, request.pin)) {
      case ActiveSet::Untracked::stale:
        // The instance was claimed again by this node: the request belongs to the replaced
        // pin and must not release the new one.
        logger.debug("ignoring an unpin request of a replaced pinning",
                     {{"id", request.id.debug()}});
        return;
      case ActiveSet::Untracked::removed:
      case ActiveSet::Untracked::not_tracked:
        (void)releases.try_send(request);
        return;
    }
  };

  // Refreshes the live pins; an error after the immediate retry ends the loop.
  auto refresh = [&]() -> tl::expected<void, BackendError> {
    const task_kit::TimePoint start = clock->now();
    const UtcMicros utc = UtcMicros::now();
    const std::vector<InstanceId> ids = active.ids_needing_refresh();
    if (ids.empty()) return {};
    const UtcMicros deadline = utc_plus(utc, pinning_ttl);
    auto refreshed = backend->refresh_pinnings(node_id, ids, deadline);
    if (!refreshed) {
      logger.warn("heartbeat refresh failed, retrying immediately",
                  {{"error", refreshed.error().debug()}});
      refreshed = backend->refresh_pinnings(node_id, ids, deadline);
      if (!refreshed) return tl::unexpected(std::move(refreshed.error()));
    }
    logger.debug("refreshed workload pinnings");
    const task_kit::TimePoint lapse = task_kit::saturating_add(start, window);
    for (const InstanceId& id : ids) {
      if (refreshed->count(id) == 0) {
        active.fence_lost_pinning(id);
      } else {
        active.extend(id, lapse);
      }
    }
    return {};
  };

  for (;;) {
    if (batches_closed && active.empty()) return {};
    const std::optional<task_kit::TimePoint> lapse = active.earliest_lapse_deadline();
    const task_kit::TimePoint timer = lapse ? std::min(*lapse, next_heartbeat) : next_heartbeat;

    bool cancelled = false;
    bool timer_due = false;
    if (clock->now() >= timer && coin()) {
      timer_due = true;
    } else {
      auto which = task_kit::select(
          task_kit::Bias::random, task_kit::Deadline::at(timer), *clock,
          task_kit::on_recv(batches,
                            [&](tl::expected<PinnedBatch, task_kit::WaitError> batch) {
                              if (!batch) {
                                batches_closed = true;
                                batches_parked = never_ready(batches);
                                if (!active.empty()) {
                                  logger.info(fmt::format("poll loop exited, {} active IDs remain",
                                                          active.size()));
                                }
                                return;
                              }
                              const task_kit::TimePoint deadline =
                                  task_kit::saturating_add(batch->pinned_at, window);
                              for (Pinning& p : batch->pinnings) {
                                active.track_newly_pinned(p.id, p.pin, deadline,
                                                          std::move(p.fence));
                              }
                              (void)batch->reply.send(count());
                            }),
          task_kit::on_recv(unpin_requests,
                            [&](tl::expected<UnpinRequest, task_kit::WaitError> request) {
                              if (!request) {
                                unpins_parked = never_ready(unpin_requests);
                                return;
                              }
                              forward(*request);
                              while (auto more = unpin_requests.try_recv()) forward(*more);
                              (void)pinned_counts.try_send(count());
                            }),
          task_kit::on_cancelled(cancel, [&] { cancelled = true; }));
      timer_due = !which.has_value();
    }

    if (cancelled) {
      logger.warn("maintenance loop force shutdown");
      return tl::unexpected(std::pair{MaintenanceError{MaintenanceError::ForceShutdown{}},
                                      active.fence_all_and_into_ids()});
    }
    if (!timer_due) continue;

    const task_kit::TimePoint now = clock->now();
    if (lapse && *lapse <= now) active.fence_lapsed_pinnings(now);
    if (next_heartbeat <= now) {
      next_heartbeat = next_on_grid(next_heartbeat, period, now);
      if (auto r = refresh(); !r) {
        return tl::unexpected(
            std::pair{MaintenanceError{MaintenanceError::Refresh{std::move(r.error())}},
                      active.fence_all_and_into_ids()});
      }
    }
  }
}

}  // namespace detail
}  // namespace trelvon::workload_pinning_manager
