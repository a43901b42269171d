#include "loops.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/select.hpp>

#include <fmt/format.h>

#include <set>
#include <unordered_map>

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

void RefreshLoop::run() {
  while (auto request = requests.recv()) {
    std::vector<WorkloadPin> pins;
    pins.reserve(request->pins.size());
    for (const TrackedPin& p : request->pins) pins.push_back(WorkloadPin{p.id, p.expires_at});
    auto refreshed = backend->refresh_pinnings(node_id, pins, request->pin_deadline);
    if (!refreshed) {
      logger.warn("heartbeat refresh failed, retrying immediately",
                  {{"error", refreshed.error().debug()}});
      refreshed = backend->refresh_pinnings(node_id, pins, request->pin_deadline);
    }
    if (!answers.try_send(std::move(refreshed))) return;
  }
}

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
  task_kit::Sender<RefreshAnswer> answers_parked;
  std::uint64_t reports = 0;
  auto count = [&] { return PinnedCount{++reports, active.size()}; };

  // The refresh on its way through the refresh thread: the pins it names and when it was
  // issued. Fencing goes on by the local deadlines while it runs.
  struct InFlight {
    task_kit::TimePoint start;
    std::set<std::pair<InstanceId, PinSeq>> pins;
  };
  std::optional<InFlight> in_flight;
  // A heartbeat came while a refresh was in flight: the next refresh starts when it answers.
  bool refresh_due = false;
  // Unpin requests of pins the refresh in flight names: the expiry that ends such a pin is
  // known only once the refresh has answered.
  std::vector<ReleaseRequest> held;

  struct Exit {
    ~Exit() { logger.debug("maintenance loop exiting"); }
  } exit_log;

  auto forward = [&](const UnpinRequest& request) {
    const ActiveSet::Untracking gone = active.fence_and_stop_tracking(request.id, request.pin);
    switch (gone.result) {
      case ActiveSet::Untracked::stale:
        // The instance was claimed again by this node: the request belongs to the replaced
        // pin and must not end the new one.
        logger.debug("ignoring an unpin request of a replaced pinning",
                     {{"id", request.id.debug()}});
        return;
      case ActiveSet::Untracked::not_tracked:
        // Nothing names the pin it belonged to; it lapses at its expiry.
        logger.debug("ignoring an unpin request of an untracked pinning",
                     {{"id", request.id.debug()}});
        return;
      case ActiveSet::Untracked::removed:
        break;
    }
    const ReleaseRequest release{request.id, request.mode, request.pin, gone.expires_at,
                                 request.wake_at};
    if (in_flight && in_flight->pins.count({request.id, request.pin}) != 0) {
      held.push_back(release);
      return;
    }
    (void)releases.try_send(release);
  };

  // Issues a refresh of the live pins, unless one is in flight or no pin is live.
  auto start_refresh = [&]() -> bool {
    if (in_flight) {
      refresh_due = true;
      return true;
    }
    refresh_due = false;
    std::vector<TrackedPin> pins = active.pins_needing_refresh();
    if (pins.empty()) return true;
    InFlight next{clock->now(), {}};
    for (const TrackedPin& p : pins) next.pins.insert({p.id, p.pin});
    const UtcMicros deadline = utc_plus(UtcMicros::now(), pinning_ttl);
    if (!refresh_requests.try_send(RefreshRequest{std::move(pins), deadline})) return false;
    in_flight = std::move(next);
    return true;
  };

  // Applies a refresh's answer. A pin it extended is renewed only when the deadline it earns
  // (the refresh's start plus the lapse window) still lies ahead; otherwise it counts as lapsed.
  // A pin whose row another transaction held keeps its deadline: the next heartbeat tries
  // again, and its lapse fences it if the row stays held. Any other pin it did not extend is
  // lost.
  auto apply = [&](const RefreshedPins& refreshed) {
    logger.debug("refreshed workload pinnings");
    const InFlight done = std::move(*in_flight);
    in_flight.reset();
    const task_kit::TimePoint lapse = task_kit::saturating_add(done.start, window);
    const task_kit::TimePoint now = clock->now();
    std::unordered_map<InstanceId, UtcMicros> expiries;
    for (const WorkloadPin& p : refreshed.extended) expiries.emplace(p.workload_id, p.expires_at);
    const std::set<InstanceId> busy(refreshed.busy.begin(), refreshed.busy.end());
    for (const auto& [id, pin] : done.pins) {
      auto it = expiries.find(id);
      if (it == expiries.end()) {
        if (busy.count(id) == 0) active.fence_lost_pinning(id, pin);
      } else if (lapse > now) {
        active.extend(id, pin, it->second, lapse);
      } else {
        active.record_expiry(id, pin, it->second);
      }
    }
    active.fence_lapsed_pinnings(now);
    for (ReleaseRequest& r : held) {
      if (auto it = expiries.find(r.id); it != expiries.end()) r.expires_at = it->second;
      (void)releases.try_send(r);
    }
    held.clear();
  };

  // Gives up on the refresh in flight: the pins it names count as lost, and the releases held
  // for it name the expiries known before it. If it commits later, those releases no longer
  // match and the pins it extended lapse at their new expiries.
  auto abandon_refresh = [&] {
    logger.warn("refresh statement still running when its pinnings lapsed; abandoning it",
                {{"pinnings", in_flight->pins.size()}});
    in_flight.reset();
    abandoned_refresh = true;
  };

  // Every end but success: fences every pin at once, then waits for the refresh in flight (if
  // any) so that the releases name the expiries it committed, but no longer than until the
  // pins it covers lapse: a statement that does not end by then cannot hold the stop.
  auto end_with = [&](MaintenanceError error) {
    StillTracked out;
    for (const TrackedPin& p : active.fence_all_and_into_pins()) {
      out.push_back(ReleaseRequest{p.id, UnpinMode::release, p.pin, p.expires_at});
    }
    if (in_flight) {
      std::optional<RefreshAnswer> answer;
      auto which = task_kit::select(
          task_kit::Bias::fixed,
          task_kit::Deadline::at(task_kit::saturating_add(in_flight->start, window)), *clock,
          task_kit::on_recv(refresh_answers,
                            [&](tl::expected<RefreshAnswer, task_kit::WaitError> got) {
                              if (got) answer = std::move(*got);
                            }));
      if (!which) abandon_refresh();
      if (answer && answer->has_value()) {
        std::unordered_map<InstanceId, UtcMicros> expiries;
        for (const WorkloadPin& p : (*answer)->extended) {
          expiries.emplace(p.workload_id, p.expires_at);
        }
        for (ReleaseRequest& r : out) {
          if (auto it = expiries.find(r.id);
              it != expiries.end() && in_flight->pins.count({r.id, r.pin}) != 0) {
            r.expires_at = it->second;
          }
        }
        for (ReleaseRequest& r : held) {
          if (auto it = expiries.find(r.id); it != expiries.end()) r.expires_at = it->second;
        }
      }
      in_flight.reset();
    }
    out.insert(out.end(), held.begin(), held.end());
    held.clear();
    return tl::unexpected(std::pair{std::move(error), std::move(out)});
  };

  for (;;) {
    // Draining, with every pin handed back: only the refresh in flight holds the loop, and only
    // until the pins it names have lapsed.
    const bool only_refresh_left = batches_closed && active.empty() && in_flight;
    if (only_refresh_left && clock->now() >= task_kit::saturating_add(in_flight->start, window)) {
      abandon_refresh();
      for (const ReleaseRequest& r : held) (void)releases.try_send(r);
      held.clear();
    }
    if (batches_closed && active.empty() && !in_flight) return {};
    const std::optional<task_kit::TimePoint> lapse = active.earliest_lapse_deadline();
    task_kit::TimePoint timer = lapse ? std::min(*lapse, next_heartbeat) : next_heartbeat;
    if (only_refresh_left) {
      timer = std::min(timer, task_kit::saturating_add(in_flight->start, window));
    }

    bool cancelled = false;
    bool timer_due = false;
    std::optional<RefreshAnswer> answer;
    bool refresher_gone = false;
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
                                active.track_newly_pinned(TrackedPin{p.id, p.pin, p.expires_at},
                                                          deadline, std::move(p.fence));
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
          task_kit::on_recv(refresh_answers,
                            [&](tl::expected<RefreshAnswer, task_kit::WaitError> got) {
                              if (!got) {
                                answers_parked = never_ready(refresh_answers);
                                refresher_gone = true;
                                return;
                              }
                              answer = std::move(*got);
                            }),
          task_kit::on_cancelled(cancel, [&] { cancelled = true; }));
      timer_due = !which.has_value();
    }

    if (cancelled) {
      logger.warn("maintenance loop force shutdown");
      return end_with(MaintenanceError{MaintenanceError::ForceShutdown{}});
    }
    if (refresher_gone) {
      logger.error("pinning refresh thread ended; fencing every pinning");
      in_flight.reset();
      return end_with(MaintenanceError{MaintenanceError::RefreshThreadEnded{}});
    }
    if (answer) {
      if (!in_flight) continue;  // cannot happen: one answer per request
      if (!*answer) {
        in_flight.reset();
        return end_with(MaintenanceError{MaintenanceError::Refresh{std::move(answer->error())}});
      }
      apply(**answer);
      if (refresh_due && !start_refresh()) {
        return end_with(MaintenanceError{MaintenanceError::RefreshThreadEnded{}});
      }
      continue;
    }
    if (!timer_due) continue;

    const task_kit::TimePoint now = clock->now();
    if (lapse && *lapse <= now) active.fence_lapsed_pinnings(now);
    if (next_heartbeat <= now) {
      next_heartbeat = next_on_grid(next_heartbeat, period, now);
      if (!start_refresh()) {
        logger.error("pinning refresh thread ended; fencing every pinning");
        return end_with(MaintenanceError{MaintenanceError::RefreshThreadEnded{}});
      }
    }
  }
}

}  // namespace detail
}  // namespace trelvon::workload_pinning_manager
