#include "loops.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace trelvon::workload_pinning_manager::detail {

namespace {
const log::Logger logger{"trelvon_workload_pinning_manager::unpin"};

// Consecutive failed release statements after which the loop gives up.
constexpr std::uint32_t max_failures = 5;
// Shortest time between the starts of two release statements under load.
constexpr task_kit::Duration flush_pace = std::chrono::milliseconds(10);
// Shortest time between two lines saying how many instances this node leaves to others.
constexpr task_kit::Duration left_report_period = std::chrono::minutes(1);

// A later request for the same id replaces the earlier one, unless it belongs to an older pin
// of that id (a stale request must not turn a park of the newer pin into a release).
void insert(std::map<InstanceId, ReleaseRequest>& pending, const ReleaseRequest& r) {
  auto [it, inserted] = pending.try_emplace(r.id, r);
  if (!inserted && r.pin >= it->second.pin) it->second = r;
}
}  // namespace

tl::expected<void, BackendError> UnpinLoop::run() {
  std::map<InstanceId, ReleaseRequest> pending;
  std::optional<task_kit::TimePoint> retry_at;
  std::uint32_t failures = 0;
  bool input_closed = false;
  task_kit::Sender<ReleaseRequest> releases_parked;
  std::optional<task_kit::TimePoint> left_reported_at;

  // While this node leaves instances to others, says how many, at most once a minute: each
  // instance it leaves comes back to it (or another node) within its back-off, at most a
  // minute, so a line follows within about a minute of the last while there are any.
  auto report_left = [&] {
    const task_kit::TimePoint now = clock->now();
    if (left_reported_at && now - *left_reported_at < left_report_period) return;
    left_reported_at = now;
    auto left = backend->count_left(node_id);
    if (!left) {
      logger.debug("counting the instances left to other nodes failed",
                   {{"error", left.error().debug()}});
      return;
    }
    if (*left == 0) return;
    logger.info("leaving instances whose snapshot this build cannot read to other nodes",
                {{"instances", *left}});
  };

  // Writes everything pending; an error means the loop gives up. A row another transaction
  // held was not written: its request stays pending for the next attempt until its pin's
  // expiry has passed, after which the pin is left to lapse (whoever claims the row next takes
  // it as it is).
  auto flush = [&]() -> tl::expected<void, BackendError> {
    if (!pending.empty()) {
      std::vector<backend_postgres::UnpinItem> items;
      items.reserve(pending.size());
      for (const auto& [id, p] : pending) {
        items.push_back({id, p.mode, p.expires_at, p.wake_at, newest_snapshot_format});
      }
      auto written = backend->unpin_workloads(node_id, items);
      if (written) {
        std::map<InstanceId, ReleaseRequest> held_rows;
        const UtcMicros now = UtcMicros::now();
        std::size_t lapsing = 0;
        for (const InstanceId& id : *written) {
          auto it = pending.find(id);
          if (it == pending.end()) continue;
          if (it->second.expires_at.micros > now.micros) {
            held_rows.insert(*it);
          } else {
            ++lapsing;
          }
        }
        failures = 0;
        if (written->size() < pending.size()) logger.debug("unpinned workloads");
        if (std::any_of(pending.begin(), pending.end(),
                        [](const auto& e) { return e.second.mode == UnpinMode::leave; })) {
          report_left();
        }
        if (!held_rows.empty()) {
          logger.debug("unpin skipped rows another transaction holds; retrying",
                       {{"skipped", held_rows.size()}});
        }
        if (lapsing != 0) {
          logger.info("rows another transaction holds kept their pinnings; leaving them to lapse",
                      {{"abandoned", lapsing}});
        }
        pending = std::move(held_rows);
      } else {
        ++failures;
        logger.warn("unpin failed; keeping the batch queued for retry",
                    {{"error", written.error().debug()}, {"failures", failures}});
        if (failures >= max_failures) {
          logger.warn("giving up on pending unpins; leaving those pinnings to lapse",
                      {{"abandoned", pending.size()}});
          return tl::unexpected(std::move(written.error()));
        }
        if (input_closed) {
          // Nothing more comes: the stop waits for no pin past its expiry, which lapses as a
          // release would have left it.
          const UtcMicros now = UtcMicros::now();
          const std::size_t lapsing = std::erase_if(pending, [&](const auto& entry) {
            return entry.second.expires_at.micros <= now.micros;
          });
          if (lapsing != 0) {
            logger.info("pending unpins outlived their pinnings; leaving them to lapse",
                        {{"abandoned", lapsing}});
          }
        }
      }
    }
    if (pending.empty()) {
      retry_at.reset();
    } else {
      retry_at = task_kit::saturating_add(
          clock->now(), std::chrono::duration_cast<task_kit::Duration>(unpin_retry_delay));
    }
    return {};
  };

  struct Exit {
    ~Exit() { logger.debug("unpin loop exiting"); }
  } exit_log;

  // Releases that arrive within `flush_pace` of the last flush wait for the pace and go with
  // the next one; a retry due, and what is held when the input closes, go at once.
  task_kit::Pace flushes(flush_pace, *clock);
  bool held = false;
  for (;;) {
    if (input_closed && pending.empty()) return {};
    bool got = false;
    std::optional<task_kit::TimePoint> wake = retry_at;
    if (held && (!wake || flushes.due() < *wake)) wake = flushes.due();
    auto which = task_kit::select(
        task_kit::Bias::fixed, wake ? task_kit::Deadline::at(*wake) : task_kit::Deadline::never(),
        *clock,
        task_kit::on_recv(releases, [&](tl::expected<ReleaseRequest, task_kit::WaitError> r) {
          if (!r) {
            input_closed = true;
            releases_parked = never_ready(releases);
            if (!pending.empty()) {
              logger.debug(
                  fmt::format("eviction input closed, {} unpins still pending", pending.size()));
            }
            return;
          }
          insert(pending, *r);
          while (auto more = releases.try_recv()) insert(pending, *more);
          got = true;
        }));
    if (which && !got) {
      // The input closed: what is held goes at once.
      if (!held) continue;
    } else if (got && !retry_at && clock->now() < flushes.due()) {
      held = true;
      continue;
    }
    held = false;
    flushes.started();
    if (auto r = flush(); !r) return r;
  }
}

}  // namespace trelvon::workload_pinning_manager::detail
